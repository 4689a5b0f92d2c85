# The library's delivered object modules: each is installed, from the same
# objects the program links, as <prefix>/lib/vimo_manager/objects/<path>.o,
# with the library headers under <prefix>/include/vimo_manager.
set(VIMO_DELIVERED_MODULES
  filters/tile_filter_asm filters/tile_filter geomfilter/geomfilter ivf/ivf_read
  ivf/ivf_query ivf/ivf_opts descriptors/cslbp detectors/maxima_detector
  images/image_opts filters/tile_asm tools/wiener_asm ivf/ivf_save
  descriptors/cslbp_asm ivf/ivf_recover filters/operand_list ivf/ivf_add
  descriptors/local_desc_list normalizers/grad_ori_multiple tools/mat22
  filters/tile_filter_asm1 geomfilter/generic_hash_table quelt
  codebook/codebook_build descriptors/local_desc tools/cut_gauss_filter
  ivf/ivf_layer filters/operand_tree filters/operand_node images/image_draw
  detectors/harris_laplace codebook/he_assign geomfilter/fast_alloc
  codebook/codebook_assign images/image_list normalizers/grad_ori
  selectors/local_desc_selector filters/operand_preprocess)

list(LENGTH VIMO_DELIVERED_MODULES _vimo_count)
if(NOT _vimo_count EQUAL 37)
  message(FATAL_ERROR "vimo: ${_vimo_count} delivered modules listed, 37 expected")
endif()
foreach(path ${VIMO_DELIVERED_MODULES})
  get_filename_component(base ${path} NAME)
  get_filename_component(dir ${path} DIRECTORY)
  if(NOT TARGET lib_${base})
    message(FATAL_ERROR "vimo: the delivered module ${path} has no module lib_${base}")
  endif()
  install(FILES $<TARGET_OBJECTS:lib_${base}>
    DESTINATION lib/vimo_manager/objects/${dir} RENAME ${base}.o)
endforeach()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/ DESTINATION include/vimo_manager/src
  FILES_MATCHING PATTERN "*.h")
install(TARGETS vimo_manager DESTINATION bin)

# The installation, checked: cmake --install into a scratch prefix, then the
# 37 object files, the public symbols of the two modules the program does not
# link (and their absence from the program), and one relocatable link of all
# 37 objects, which fails on a symbol defined twice.
if(VIMO_TESTS)
  string(REPLACE ";" "|" _vimo_modules "${VIMO_DELIVERED_MODULES}")
  add_test(NAME deliverables_install
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR}
      -DPREFIX=${PROJECT_BINARY_DIR}/install-check -DMODULES=${_vimo_modules}
      -DNM=${CMAKE_NM} -DLD=${CMAKE_LINKER} -P ${PROJECT_SOURCE_DIR}/cmake/CheckInstall.cmake)
  set_tests_properties(deliverables_install PROPERTIES LABELS install TIMEOUT 600)
endif()
