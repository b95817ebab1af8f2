# cmake -P test_usb_hex.cmake: the USB numbers of the udev rule, as sysfs prints them.
include("${CMAKE_CURRENT_LIST_DIR}/usb_hex.cmake")

set(cases "0x2327=2327" "0x0010=0010" "0x10=0010" "16=0010" "0xABCD=abcd" "4660=1234"
    "0=0000" "0xffff=ffff")
foreach(case IN LISTS cases)
    string(REPLACE "=" ";" parts "${case}")
    list(GET parts 0 input)
    list(GET parts 1 expected)
    vtc_usb_hex(got "${input}")
    if(NOT got STREQUAL expected)
        message(FATAL_ERROR "vtc_usb_hex(${input}) is '${got}', expected '${expected}'")
    endif()
endforeach()
