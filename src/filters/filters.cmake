# The tiled filter engine: taps, operands, planning, the kernel and its tile
# operations (scalar and SSE).
set(_f ${CMAKE_CURRENT_LIST_DIR})
vimo_module(lib_filter SOURCES ${_f}/filter.cpp DEPS lib_quelt_log)
vimo_module(lib_operand SOURCES ${_f}/operand.cpp DEPS lib_filter lib_quelt_log)
vimo_module(lib_operand_list SOURCES ${_f}/operand_list.cpp DEPS lib_operand)
vimo_module(lib_garbage_collector SOURCES ${_f}/garbage_collector.cpp DEPS lib_quelt_log)
vimo_module(lib_operand_node SOURCES ${_f}/operand_node.cpp
  DEPS lib_mem lib_operand lib_garbage_collector)
vimo_module(lib_mem SOURCES ${_f}/mem.cpp DEPS lib_operand_node)
vimo_module(lib_operand_tree SOURCES ${_f}/operand_tree.cpp DEPS lib_operand_node lib_mem)
vimo_module(lib_operand_preprocess SOURCES ${_f}/operand_preprocess.cpp
  DEPS lib_operand_tree lib_tile)
vimo_module(lib_tile SOURCES ${_f}/tile.cpp DEPS lib_quelt_log)
vimo_module(lib_tile_filter SOURCES ${_f}/tile_filter.cpp)
vimo_module(lib_tile_filter_asm1 SOURCES ${_f}/tile_filter_asm1.cpp)
vimo_module(lib_tile_filter_asm SOURCES ${_f}/tile_filter_asm.cpp DEPS lib_tile_filter_asm1)
vimo_module(lib_tile_asm SOURCES ${_f}/tile_asm.cpp)
vimo_module(lib_kernel SOURCES ${_f}/kernel.cpp
  DEPS lib_operand_list lib_operand_preprocess lib_tile lib_tile_filter lib_tile_filter_asm
       lib_tile_asm lib_cpu_members lib_quelt_log)
