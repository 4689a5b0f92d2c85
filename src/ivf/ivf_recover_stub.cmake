# Stand-in for the commit-log module (module name kept so that the store's
# dependency does not change when the real module replaces it).
vimo_module(lib_ivf_recover SOURCES ${CMAKE_CURRENT_LIST_DIR}/ivf_recover_stub.cpp)
