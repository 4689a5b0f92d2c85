vimo_module(lib_second_moment SOURCES ${CMAKE_CURRENT_LIST_DIR} /
            second_moment.cpp DEPS lib_image_pyramid lib_cut_gauss_filter lib_gauss_table
                lib_local_desc_list lib_local_desc lib_image lib_mat22)
