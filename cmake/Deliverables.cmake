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

foreach(path ${VIMO_DELIVERED_MODULES})
  get_filename_component(base ${path} NAME)
  get_filename_component(dir ${path} DIRECTORY)
  if(TARGET lib_${base})
    install(FILES $<TARGET_OBJECTS:lib_${base}>
      DESTINATION lib/vimo_manager/objects/${dir} RENAME ${base}.o)
  else()
    message(STATUS "vimo: delivered module ${path} is not built")
  endif()
endforeach()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/ DESTINATION include/vimo_manager/src
  FILES_MATCHING PATTERN "*.h")
install(TARGETS vimo_manager DESTINATION bin)
