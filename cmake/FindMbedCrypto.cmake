# Finds the crypto part of mbed TLS (Debian's libmbedtls-dev, a cross build made by
# scripts/build-mbedtls-mingw.sh, or vcpkg's mbedtls) and offers MbedCrypto::mbedcrypto.
# MBEDTLS_ROOT points at a non-system install when needed.
find_path(MbedCrypto_INCLUDE_DIR mbedtls/des.h HINTS ${MBEDTLS_ROOT} ENV MBEDTLS_ROOT
          PATH_SUFFIXES include)
find_library(MbedCrypto_LIBRARY NAMES mbedcrypto libmbedcrypto HINTS ${MBEDTLS_ROOT}
             ENV MBEDTLS_ROOT PATH_SUFFIXES lib library)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(MbedCrypto REQUIRED_VARS MbedCrypto_LIBRARY MbedCrypto_INCLUDE_DIR)

if(MbedCrypto_FOUND AND NOT TARGET MbedCrypto::mbedcrypto)
  add_library(MbedCrypto::mbedcrypto UNKNOWN IMPORTED)
  set_target_properties(MbedCrypto::mbedcrypto PROPERTIES
    IMPORTED_LOCATION "${MbedCrypto_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${MbedCrypto_INCLUDE_DIR}")
  if(WIN32)
    # mbed TLS's entropy code wants the system's crypto provider when linked statically.
    set_property(TARGET MbedCrypto::mbedcrypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES bcrypt)
  endif()
endif()
mark_as_advanced(MbedCrypto_INCLUDE_DIR MbedCrypto_LIBRARY)
