# Fails when a layer's library uses a symbol that another layer defines
# without linking that layer itself.
#
#   cmake -DNM=<nm> -DLAYERS=<file> -P check_layer_links.cmake
#
# LAYERS holds one line per layer, "name:dep,dep:library file", the deps being
# the layers the name declares in its target_link_libraries. Only strong
# definitions (nm types T, D, B, R) tell which layer owns a symbol: weak ones
# are copies of inline functions and templates that any layer may carry.

if(NOT NM OR NOT LAYERS)
  message(FATAL_ERROR "usage: cmake -DNM=<nm> -DLAYERS=<file> -P check_layer_links.cmake")
endif()

file(STRINGS "${LAYERS}" lines)
set(layers "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^([^:]+):([^:]*):(.+)$")
    message(FATAL_ERROR "bad line in ${LAYERS}: ${line}")
  endif()
  set(layer "${CMAKE_MATCH_1}")
  string(REPLACE "," ";" deps "${CMAKE_MATCH_2}")
  set(file "${CMAKE_MATCH_3}")
  set(deps_${layer} "${deps}")
  set(file_${layer} "${file}")
  list(APPEND layers ${layer})
endforeach()

# Reads `nm` of one library: strong definitions into owner_<symbol>, every
# definition into own_<layer>_<symbol>, and the undefined ones into
# undefined_<layer>.
foreach(layer IN LISTS layers)
  execute_process(COMMAND "${NM}" -g "${file_${layer}}"
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${file_${layer}} failed: ${err}")
  endif()
  string(REPLACE "\n" ";" out "${out}")
  set(undefined_${layer} "")
  foreach(row IN LISTS out)
    if(row MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
      set(type "${CMAKE_MATCH_1}")
      set(symbol "${CMAKE_MATCH_2}")
      if(type STREQUAL "U")
        list(APPEND undefined_${layer} "${symbol}")
      else()
        set("own_${layer}_${symbol}" 1)
        if(type MATCHES "^[TDBR]$")
          set("owner_${symbol}" ${layer})
        endif()
      endif()
    endif()
  endforeach()
endforeach()

set(faults "")
foreach(layer IN LISTS layers)
  list(REMOVE_DUPLICATES undefined_${layer})
  foreach(symbol IN LISTS undefined_${layer})
    if(DEFINED "own_${layer}_${symbol}" OR NOT DEFINED "owner_${symbol}")
      continue()
    endif()
    set(owner "${owner_${symbol}}")
    if(owner STREQUAL layer)
      continue()
    endif()
    list(FIND deps_${layer} ${owner} found)
    if(found EQUAL -1)
      list(APPEND faults "${layer} uses ${symbol} of ${owner} but does not link it")
    endif()
  endforeach()
endforeach()

if(faults)
  list(SORT faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Layers that use a layer they do not link:\n  ${text}")
endif()
list(LENGTH layers count)
message(STATUS "${count} layers link every layer whose symbols they use")
