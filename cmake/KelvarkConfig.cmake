# The conventions every Kelvark target is built with, shared by the main build
# and the fuzz build (tests/fuzz, a clang project of its own).
#
# Standard C++20 without compiler extensions; -Wconversion as g++ reads it for
# C++ (clang's adds sign conversions, which g++ leaves to -Wsign-conversion);
# Qt's conversions between bytes and text only where they are spelled out.
# Warnings are errors where KELVARK_WERROR is on, as the test command and CI
# set it, so that a packager's build meeting a compiler's false positive still
# builds.

option(KELVARK_WERROR "Make every warning an error" OFF)

set(KELVARK_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

# Every target of the including project: -std=c++20, not gnu++20.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

# The folders of the core's headers, for a build that compiles core sources
# itself instead of linking the libraries.
set(KELVARK_CORE_INCLUDES
    ${KELVARK_ROOT}/base ${KELVARK_ROOT}/rtflog ${KELVARK_ROOT}/logview ${KELVARK_ROOT}/settings
    ${KELVARK_ROOT}/relay ${KELVARK_ROOT}/tls)

set(KELVARK_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Wold-style-cast
    -Wnon-virtual-dtor -Woverloaded-virtual)
if(KELVARK_WERROR)
    list(APPEND KELVARK_WARNINGS -Werror)
endif()

set(KELVARK_DEFINES
    QT_NO_CAST_FROM_ASCII
    QT_NO_CAST_TO_ASCII
    QT_NO_CAST_FROM_BYTEARRAY
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_DISABLE_DEPRECATED_BEFORE=0x060400)

# kelvark_apply_conventions(TARGET SCOPE): the standard, warnings and defines
# above on TARGET, with SCOPE PRIVATE for a program or INTERFACE for a library
# that passes them on to every target that links it.
function(kelvark_apply_conventions target scope)
    target_compile_features(${target} ${scope} cxx_std_20)
    target_compile_options(${target} ${scope} ${KELVARK_WARNINGS})
    target_compile_definitions(${target} ${scope} ${KELVARK_DEFINES})
endfunction()
