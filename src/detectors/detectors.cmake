# The interest point detectors: one engine run per pyramid level, then a
# scale-space maxima search.
set(_d ${CMAKE_CURRENT_LIST_DIR})
vimo_module(lib_detector_frame SOURCES ${_d}/detector_frame.cpp DEPS lib_kernel lib_image_pyramid)
vimo_module(lib_harris SOURCES ${_d}/harris.cpp DEPS lib_detector_frame lib_maxima_detector)
vimo_module(lib_hessian SOURCES ${_d}/hessian.cpp DEPS lib_detector_frame lib_maxima_detector)
vimo_module(lib_harris_laplace SOURCES ${_d}/harris_laplace.cpp
  DEPS lib_detector_frame lib_maxima_detector)
