# The server's folders as libraries, one per folder, each linking only the folders it
# stands on. Each library compiles against a view of the tree that holds its own folder
# and those below it, so an include that points up does not build. Used by the server's
# build and by the fuzz build (tests/fuzz), so both take the same dependencies.
#
#   tandrel_layer(FOLDER [BELOW folder...])
#
# makes the library tandrel_<folder> (slashes become underscores). scripts/check-includes
# reads these lines too, so the order is written here once. With TANDREL_LAYERS_ON_DEMAND
# a library is built only when something links it (the fuzz build).

find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_library(MARIADB_LIB mariadb REQUIRED)
find_path(MARIADB_INCLUDE mysql.h PATH_SUFFIXES mariadb REQUIRED)
find_library(CRYPT_LIB crypt REQUIRED)
# /metrics: Debian's prometheus-cpp, its core library only (the text serializer); our
# own listener serves it. Readiness and stop notices to systemd: libsystemd's sd_notify.
find_package(prometheus-cpp CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

# Asio and Beast are compiled once, in core/asio_impl.cpp.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
                        BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)

add_library(tandrel_external INTERFACE)
target_include_directories(tandrel_external INTERFACE ${MARIADB_INCLUDE})
target_link_libraries(tandrel_external INTERFACE Threads::Threads OpenSSL::SSL OpenSSL::Crypto CURL::libcurl
                      nlohmann_json::nlohmann_json Boost::boost ${MARIADB_LIB} ${CRYPT_LIB}
                      prometheus-cpp::core PkgConfig::SYSTEMD)

function(tandrel_layer folder)
  cmake_parse_arguments(LAYER "" "" "BELOW" ${ARGN})
  string(REPLACE "/" "_" name "${folder}")
  set(target tandrel_${name})
  file(GLOB sources CONFIGURE_DEPENDS ${TANDREL_ROOT}/${folder}/*.cpp)
  add_library(${target} STATIC ${sources})
  if(TANDREL_LAYERS_ON_DEMAND)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()

  # The folders this one may include: its own and, through the ones below, theirs.
  set(visible ${folder})
  foreach(below ${LAYER_BELOW})
    string(REPLACE "/" "_" below_name "${below}")
    if(NOT TARGET tandrel_${below_name})
      message(FATAL_ERROR "${folder} stands on ${below}, which is not defined yet")
    endif()
    get_target_property(below_visible tandrel_${below_name} TANDREL_VISIBLE)
    list(APPEND visible ${below_visible})
    target_link_libraries(${target} PUBLIC tandrel_${below_name})
  endforeach()
  list(REMOVE_DUPLICATES visible)
  set_target_properties(${target} PROPERTIES TANDREL_VISIBLE "${visible}")

  set(view ${CMAKE_BINARY_DIR}/include-view/${name})
  foreach(shown ${visible})
    get_filename_component(parent ${view}/${shown} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${TANDREL_ROOT}/${shown} ${view}/${shown} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PRIVATE ${view})
  target_link_libraries(${target} PUBLIC tandrel_external)
endfunction()

# From the bottom up. core/ holds the shared helpers, net/ the HTTPS listener and the
# outgoing connections; the packages use core/ only.
tandrel_layer(core)
tandrel_layer(net BELOW core)
tandrel_layer(store BELOW core)
tandrel_layer(pkg/addexts BELOW core)
tandrel_layer(pkg/delexts BELOW core)
tandrel_layer(pbxconf BELOW store net)
tandrel_layer(hub BELOW store net)
tandrel_layer(cloud BELOW store net)
tandrel_layer(ami BELOW hub pbxconf)
tandrel_layer(callwake BELOW cloud hub)
tandrel_layer(onboarding BELOW ami cloud)
tandrel_layer(api BELOW onboarding hub)
tandrel_layer(console BELOW onboarding hub pkg/addexts pkg/delexts)
tandrel_layer(startup BELOW api callwake console)
