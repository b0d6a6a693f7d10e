# The browser files that kiv-server serves itself (ECharts and the icon font),
# from the npm packages pinned in assets/package.json and package-lock.json.
#
# Included from CMakeLists.txt it reads assets/integrity.txt, writes the
# header of the pinned integrity values (kiv_asset_pins.h) at configure time
# and adds the target kiv_assets, which runs this file again as a script at
# every build:
#   cmake -DKIV_ASSETS_SOURCE=<repo> -DKIV_ASSETS_WORK=<dir> -DKIV_ASSETS_OUT=<file.cpp> -P assets.cmake
# The script runs `npm ci` in <dir> when its copy of the lock file is not the
# committed one, checks every file against its SHA-384, and writes <file.cpp>,
# which embeds the files into the program. When npm is missing or cannot reach
# the registry the build goes on: the script says which files are missing and
# embeds none of them, and the pages then use the content-delivery network
# only. A file whose checksum differs stops the build.
cmake_minimum_required(VERSION 3.18)

# Reads assets/integrity.txt into the lists <prefix>_NAMES and, per name,
# <prefix>_<name>_INTEGRITY and <prefix>_<name>_PATH.
function(kiv_read_asset_pins file prefix)
  file(STRINGS "${file}" lines REGEX "^[a-z]")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^([a-z]+) +(sha384-[A-Za-z0-9+/=]+) +([^ ]+)$" matched "${line}")
    if(NOT matched)
      message(FATAL_ERROR "${file}: cannot read the line \"${line}\"")
    endif()
    list(APPEND names "${CMAKE_MATCH_1}")
    set(${prefix}_${CMAKE_MATCH_1}_INTEGRITY "${CMAKE_MATCH_2}" PARENT_SCOPE)
    set(${prefix}_${CMAKE_MATCH_1}_PATH "${CMAKE_MATCH_3}" PARENT_SCOPE)
  endforeach()
  set(${prefix}_NAMES "${names}" PARENT_SCOPE)
endfunction()

# Sets <out> to the base64 text of the hexadecimal digest <hex>, whose length
# is a multiple of six (three bytes; SHA-384 has 48).
function(kiv_hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" length)
  set(result "")
  set(i 0)
  while(i LESS length)
    string(SUBSTRING "${hex}" ${i} 6 group)
    math(EXPR value "0x${group}")
    foreach(shift 18 12 6 0)
      math(EXPR index "(${value} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${index} 1 letter)
      string(APPEND result "${letter}")
    endforeach()
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Writes <content> to <file> only when it differs, so that an unchanged
# build does not compile the file again.
function(kiv_write_if_changed file content)
  if(EXISTS "${file}")
    file(READ "${file}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${file}" "${content}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  set(source "${KIV_ASSETS_SOURCE}/assets")
  set(work "${KIV_ASSETS_WORK}")
  kiv_read_asset_pins("${source}/integrity.txt" PIN)
  file(MAKE_DIRECTORY "${work}")

  set(npm_problem "")
  set(stale TRUE)
  if(EXISTS "${work}/node_modules/.package-lock.json" AND EXISTS "${work}/package-lock.json")
    file(READ "${work}/package-lock.json" have)
    file(READ "${source}/package-lock.json" want)
    if(have STREQUAL want)
      set(stale FALSE)
    endif()
  endif()
  if(stale)
    find_program(KIV_NPM npm)
    if(NOT KIV_NPM)
      set(npm_problem "npm is not installed")
    else()
      file(COPY "${source}/package.json" "${source}/package-lock.json" DESTINATION "${work}")
      execute_process(
        COMMAND "${KIV_NPM}" ci --no-audit --no-fund --loglevel=error --prefer-offline
                --fetch-retries=1 --fetch-timeout=30000
        WORKING_DIRECTORY "${work}"
        RESULT_VARIABLE npm_result
        OUTPUT_VARIABLE npm_output
        ERROR_VARIABLE npm_output
        TIMEOUT 120)
      if(NOT npm_result EQUAL 0)
        # Its first lines say why (ECONNREFUSED, ENOTFOUND, ...); the rest is
        # a stack trace.
        string(REGEX MATCHALL "[^\n]+" npm_lines "${npm_output}")
        list(SUBLIST npm_lines 0 2 npm_lines)
        list(JOIN npm_lines "; " npm_output)
        set(npm_problem "npm ci failed (${npm_result}): ${npm_output}")
        # The next build tries again.
        file(REMOVE "${work}/package-lock.json")
      endif()
    endif()
  endif()

  set(embedded "")
  set(missing "")
  foreach(name IN LISTS PIN_NAMES)
    set(path "${work}/node_modules/${PIN_${name}_PATH}")
    if(npm_problem OR NOT EXISTS "${path}")
      list(APPEND missing "${PIN_${name}_PATH}")
      continue()
    endif()
    file(SHA384 "${path}" hex)
    kiv_hex_to_base64("${hex}" base64)
    if(NOT "sha384-${base64}" STREQUAL "${PIN_${name}_INTEGRITY}")
      message(FATAL_ERROR
        "kiv assets: ${path} has the checksum sha384-${base64}, but assets/integrity.txt "
        "pins ${PIN_${name}_INTEGRITY}: the package is not the pinned one. Remove "
        "${work} to fetch it again, or check the lock file.")
    endif()
    list(APPEND embedded "${name}")
  endforeach()

  set(code "// Generated by cmake/assets.cmake from assets/integrity.txt; do not edit.\n")
  string(APPEND code "// Embeds the pinned browser files that npm fetched into the program.\n")
  string(APPEND code "#include <cstdint>\n#include <string_view>\n\n#include \"pages/assets.h\"\n\n")
  foreach(name IN LISTS embedded)
    set(path "${work}/node_modules/${PIN_${name}_PATH}")
    string(APPEND code "// ${PIN_${name}_PATH} ${PIN_${name}_INTEGRITY}\n")
    string(APPEND code "asm(\".section .rodata\\n\"\n")
    string(APPEND code "    \".balign 16\\n\"\n")
    string(APPEND code "    \".hidden kiv_asset_${name}\\n.globl kiv_asset_${name}\\n\"\n")
    string(APPEND code "    \"kiv_asset_${name}:\\n\"\n")
    string(APPEND code "    \".incbin \\\"${path}\\\"\\n\"\n")
    string(APPEND code "    \"kiv_asset_${name}_end:\\n\"\n")
    string(APPEND code "    \".balign 8\\n\"\n")
    string(APPEND code "    \".hidden kiv_asset_${name}_size\\n.globl kiv_asset_${name}_size\\n\"\n")
    string(APPEND code "    \"kiv_asset_${name}_size:\\n\"\n")
    string(APPEND code "    \".quad kiv_asset_${name}_end - kiv_asset_${name}\\n\"\n")
    string(APPEND code "    \".previous\\n\");\n")
    string(APPEND code "extern \"C\" const char kiv_asset_${name}[];\n")
    string(APPEND code "extern \"C\" const std::uint64_t kiv_asset_${name}_size;\n\n")
  endforeach()
  string(APPEND code "std::string_view embeddedFile(std::string_view name) {\n")
  foreach(name IN LISTS embedded)
    string(APPEND code "  if (name == \"${name}\") return {kiv_asset_${name}, kiv_asset_${name}_size};\n")
  endforeach()
  string(APPEND code "  (void)name;\n  return {};\n}\n")
  kiv_write_if_changed("${KIV_ASSETS_OUT}" "${code}")

  if(missing)
    list(JOIN missing ", " missing_text)
    if(NOT npm_problem)
      set(npm_problem "the packages lack them")
    endif()
    message(WARNING
      "kiv assets: this build has no copy of ${missing_text} (${npm_problem}). The server "
      "builds and runs, but its pages load ECharts and the icon font from the "
      "content-delivery network only, without a fallback, and assets=local is refused at "
      "start. Build again with the npm registry reachable to embed them.")
  endif()
  return()
endif()

# Configure time: the pinned values for the pages, and the build step.
kiv_read_asset_pins("${CMAKE_CURRENT_SOURCE_DIR}/assets/integrity.txt" PIN)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${CMAKE_CURRENT_SOURCE_DIR}/assets/integrity.txt")
set(KIV_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
set(pins "// Generated by cmake/assets.cmake from assets/integrity.txt; do not edit.\n#pragma once\n\n")
foreach(name IN LISTS PIN_NAMES)
  string(TOUPPER "${name}" upper)
  string(APPEND pins "// ${PIN_${name}_PATH}\n")
  string(APPEND pins "#define KIV_INTEGRITY_${upper} \"${PIN_${name}_INTEGRITY}\"\n")
endforeach()
kiv_write_if_changed("${KIV_GENERATED_DIR}/kiv_asset_pins.h" "${pins}")

set(KIV_EMBEDDED_ASSETS "${KIV_GENERATED_DIR}/embedded_assets.cpp")
add_custom_target(kiv_assets
  COMMAND "${CMAKE_COMMAND}" -DKIV_ASSETS_SOURCE=${CMAKE_CURRENT_SOURCE_DIR}
          -DKIV_ASSETS_WORK=${CMAKE_BINARY_DIR}/assets-npm -DKIV_ASSETS_OUT=${KIV_EMBEDDED_ASSETS}
          -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/assets.cmake"
  BYPRODUCTS "${KIV_EMBEDDED_ASSETS}"
  COMMENT "Checking the pinned browser files (ECharts, icon font)"
  VERBATIM)
