# Fails when a source file of core/ or shell/ includes an operating-system header directly: those
# folders reach the system only through platform/, so that another system's implementation can be
# added there alone. Run as `cmake -DSOURCE_DIR=<repo> -P check_os_includes.cmake`.
set(forbidden_pattern
    "#[ \t]*include[ \t]*<(fcntl|unistd|dirent|pwd|poll|spawn|termios)\\.h>|#[ \t]*include[ \t]*<sys/[^>]*>")
set(offenders "")
foreach(folder core shell)
    file(GLOB_RECURSE sources "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.hpp"
         "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cc")
    foreach(source IN LISTS sources)
        file(STRINGS "${source}" lines REGEX "${forbidden_pattern}")
        foreach(line IN LISTS lines)
            file(RELATIVE_PATH relative "${SOURCE_DIR}" "${source}")
            string(STRIP "${line}" line)
            list(APPEND offenders "${relative}: ${line}")
        endforeach()
    endforeach()
endforeach()
if(offenders)
    list(JOIN offenders "\n  " listed)
    message(FATAL_ERROR "core/ and shell/ must reach the operating system through platform/:\n  ${listed}")
endif()
message(STATUS "core/ and shell/ include no operating-system headers")
