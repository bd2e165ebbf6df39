# Layers of the service library, bottom up. A layer links only layers below
# it; each is linked alone (a static one whole) into a program of its own,
# so that a call into a layer above fails the build.
set(KV_LAYERS kvplatform KvTool Pelidor kv_messages kv_engine kv_devices kv_imaging kv_service kv_service_main)

set(_below)
foreach(layer ${KV_LAYERS})
  get_target_property(_libs ${layer} LINK_LIBRARIES)
  foreach(lib ${_libs})
    if(lib IN_LIST KV_LAYERS AND NOT lib IN_LIST _below)
      message(FATAL_ERROR "${layer} links ${lib}, which is not below it")
    endif()
  endforeach()
  get_target_property(_type ${layer} TYPE)
  if(_type STREQUAL "STATIC_LIBRARY")
    set(_link "$<LINK_LIBRARY:WHOLE_ARCHIVE,${layer}>")
  else()
    set(_link ${layer})
  endif()
  add_executable(layer_${layer} ${CMAKE_SOURCE_DIR}/cmake/layer_main.cc)
  target_link_libraries(layer_${layer} PRIVATE ${_link})
  set_target_properties(layer_${layer} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/layers)
  list(APPEND _below ${layer})
endforeach()
