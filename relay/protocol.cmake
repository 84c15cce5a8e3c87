# The relay's wire vocabulary as a library of its own: plain C++ over nlohmann-json, no Boost, so
# the hub links it in a build without the relay. Read by hub/ and relay/, whichever comes first.
if(NOT TARGET cuevane_relay_protocol)
  add_library(cuevane_relay_protocol STATIC ${CMAKE_CURRENT_LIST_DIR}/protocol.cpp)
  target_link_libraries(cuevane_relay_protocol PUBLIC cuevane_common)
endif()
