# Checks of the build settings that the program relies on, also runnable alone (the tests do):
#   cmake -DKESTROVA_RELEASE_FLOOR=N -DKESTROVA_VERSION=V -P cmake/check_settings.cmake
# It prints the floor as the program gets it, or fails with the reason.

# Written into C++ as it stands, where a leading zero would make it octal: the digits are taken
# as a decimal number, and it must stay below 2^53 as every serial does.
string(REGEX REPLACE "^0+([0-9])" "\\1" KESTROVA_RELEASE_FLOOR_NUMBER "${KESTROVA_RELEASE_FLOOR}")
string(LENGTH "${KESTROVA_RELEASE_FLOOR_NUMBER}" _floor_length)
if(NOT KESTROVA_RELEASE_FLOOR MATCHES "^[0-9]+$" OR _floor_length GREATER 16
   OR KESTROVA_RELEASE_FLOOR_NUMBER GREATER_EQUAL 9007199254740992)
  message(FATAL_ERROR "KESTROVA_RELEASE_FLOOR: \"${KESTROVA_RELEASE_FLOOR}\" is not a release serial (a decimal number below 2^53)")
endif()
# A version the self-update can compare: numbers with dots, then an optional "-pre-release" of
# identifiers between dots, every number within 64 bits (base/text.h).
set(_version_ok TRUE)
if(NOT KESTROVA_VERSION MATCHES "^[0-9]+(\\.[0-9]+)*(-[0-9A-Za-z-]+(\\.[0-9A-Za-z-]+)*)?$")
  set(_version_ok FALSE)
endif()
string(FIND "${KESTROVA_VERSION}" "-" _dash)
if(_dash GREATER_EQUAL 0)
  string(SUBSTRING "${KESTROVA_VERSION}" 0 ${_dash} _version_numbers)
  math(EXPR _after "${_dash} + 1")
  string(SUBSTRING "${KESTROVA_VERSION}" ${_after} -1 _version_pre)
else()
  set(_version_numbers "${KESTROVA_VERSION}")
  set(_version_pre "")
endif()
string(REPLACE "." ";" _version_fields "${_version_numbers}.${_version_pre}")
foreach(_field IN LISTS _version_fields)
  if(_field MATCHES "^[0-9]+$")
    string(REGEX REPLACE "^0+([0-9])" "\\1" _field "${_field}")
    string(LENGTH "${_field}" _field_length)
    # 19 digits always fit 64 bits.
    if(_field_length GREATER 19)
      set(_version_ok FALSE)
    endif()
  endif()
endforeach()
if(NOT _version_ok)
  message(FATAL_ERROR "KESTROVA_VERSION: \"${KESTROVA_VERSION}\" is not a version such as 4.7.1 or 4.8.0-beta.2")
endif()
if(CMAKE_SCRIPT_MODE_FILE)
  message(STATUS "floor ${KESTROVA_RELEASE_FLOOR_NUMBER}")
endif()
