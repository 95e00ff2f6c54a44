# Third-party packages, all installed by scripts/install-deps.sh.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets OpenGL OpenGLWidgets Test)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

if(SCANSTUDIO_WITH_VTK)
  find_package(VTK 9.1 COMPONENTS
    CommonCore CommonDataModel FiltersSources RenderingCore RenderingOpenGL2
    RenderingUI InteractionStyle InteractionWidgets)
  if(NOT VTK_FOUND)
    message(WARNING "VTK not found: the 3-D views are left out")
    set(SCANSTUDIO_WITH_VTK OFF)
  endif()
endif()

if(SCANSTUDIO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# ONNX Runtime: a tree with include/ and lib/ (scripts/install-onnxruntime.sh).
set(ONNXRUNTIME_ROOT "/opt/onnxruntime-1.21.0" CACHE PATH "ONNX Runtime install tree")
find_path(ONNXRUNTIME_INCLUDE_DIR onnxruntime_cxx_api.h PATHS ${ONNXRUNTIME_ROOT}/include NO_DEFAULT_PATH REQUIRED)
find_library(ONNXRUNTIME_LIBRARY onnxruntime PATHS ${ONNXRUNTIME_ROOT}/lib NO_DEFAULT_PATH REQUIRED)
file(STRINGS ${ONNXRUNTIME_INCLUDE_DIR}/onnxruntime_c_api.h _ort_api_line REGEX "^#define ORT_API_VERSION [0-9]+")
string(REGEX REPLACE ".* ([0-9]+)$" "\\1" ORT_HEADER_API_VERSION "${_ort_api_line}")
# The library 1.21 serves API version 21; newer headers would ask for more than it has.
if(ORT_HEADER_API_VERSION GREATER 21)
  message(FATAL_ERROR "ONNX Runtime headers (API ${ORT_HEADER_API_VERSION}) are newer than the library (API 21)")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION ${ONNXRUNTIME_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${ONNXRUNTIME_INCLUDE_DIR})

set(CMAKE_AUTOMOC ON)
set(CMAKE_AUTOUIC ON)
set(CMAKE_AUTORCC ON)

# .mat files (libmatio, through pkg-config) and DICOM (GDCM's CMake package).
find_package(PkgConfig REQUIRED)
pkg_check_modules(MATIO REQUIRED IMPORTED_TARGET matio)
# Block-compressed volumes inflate with libdeflate (about twice zlib's speed).
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
# Compressed .mat data is inflated with ISA-L: a stream, at about twice zlib's pace.
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
# HDF5 (under matio for v7.3 files), read directly for chunk-aligned volume reads.
find_package(HDF5 REQUIRED COMPONENTS C)
find_package(GDCM REQUIRED)

# User loader files (*.py) run in an embedded CPython through pybind11. The
# machine may have another python first on PATH: the library embedded, and the
# interpreter whose packages (NumPy) it sees, are Debian's.
set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python interpreter whose library is embedded")
find_package(Python 3 REQUIRED COMPONENTS Interpreter Development.Embed)
find_package(pybind11 CONFIG REQUIRED)
