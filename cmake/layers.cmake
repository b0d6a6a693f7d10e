# The product's folders as layers, kept by the build.
#
# Each folder <f> of src/ is an object library kiv_<f>. Its sources are
# compiled against a view of include/ built here at configure time,
# <build>/layers/<f>/, which holds links to the folders of the lower layers,
# to <f> itself, and to the faces (the headers at the top of include/) of its
# layer and the lower ones; nothing else. An include of a higher folder, or
# of a sibling on the same layer, is then not found and the build stops:
#   src/store/pool.cpp:3:10: fatal error: ingest/batch.h: No such file or directory
# The objects of every folder end up in one archive (kiv_product_library),
# so the order of the objects on a link line never matters.

set(KIV_LAYER_VIEWS "${CMAKE_BINARY_DIR}/layers")

# kiv_layers("<folder>... [FACES <header>...]" ...): the layers from the
# lowest up, one argument each.
function(kiv_layers)
  file(REMOVE_RECURSE "${KIV_LAYER_VIEWS}")
  set(below_folders "")
  set(below_faces "")
  set(all "")
  foreach(spec IN LISTS ARGN)
    string(REGEX REPLACE " +" ";" words "${spec}")
    set(folders "")
    set(faces "")
    set(in_faces FALSE)
    foreach(word IN LISTS words)
      if(word STREQUAL "FACES")
        set(in_faces TRUE)
      elseif(in_faces)
        list(APPEND faces "${word}")
      else()
        list(APPEND folders "${word}")
      endif()
    endforeach()
    foreach(folder IN LISTS folders)
      set(view "${KIV_LAYER_VIEWS}/${folder}")
      file(MAKE_DIRECTORY "${view}")
      foreach(seen IN LISTS below_folders folder)
        file(CREATE_LINK "${PROJECT_SOURCE_DIR}/include/${seen}" "${view}/${seen}" SYMBOLIC)
      endforeach()
      foreach(face IN LISTS below_faces faces)
        file(CREATE_LINK "${PROJECT_SOURCE_DIR}/include/${face}" "${view}/${face}" SYMBOLIC)
      endforeach()
      set_property(GLOBAL PROPERTY KIV_LAYER_BELOW_${folder} "${below_folders}")
      list(APPEND all "${folder}")
    endforeach()
    list(APPEND below_folders ${folders})
    list(APPEND below_faces ${faces})
  endforeach()
  set_property(GLOBAL PROPERTY KIV_LAYER_FOLDERS "${all}")
  foreach(folder IN LISTS all)
    file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp")
    if(sources)
      kiv_layer_sources(${folder} ${sources})
    endif()
  endforeach()
endfunction()

# kiv_layer_sees(<folder> <sibling>): <folder> may include <sibling>, a folder
# of its own layer.
function(kiv_layer_sees folder sibling)
  file(CREATE_LINK "${PROJECT_SOURCE_DIR}/include/${sibling}"
       "${KIV_LAYER_VIEWS}/${folder}/${sibling}" SYMBOLIC)
  set_property(GLOBAL APPEND PROPERTY KIV_LAYER_BELOW_${folder} "${sibling}")
endfunction()

# kiv_layer_sources(<folder> <source>...): adds sources to the folder's
# library, creating it on first use.
function(kiv_layer_sources folder)
  if(NOT TARGET kiv_${folder})
    add_library(kiv_${folder} OBJECT ${ARGN})
    target_include_directories(kiv_${folder} PRIVATE "${KIV_LAYER_VIEWS}/${folder}")
    target_link_libraries(kiv_${folder} PUBLIC PkgConfig::HTTPLIB PkgConfig::MARIADB
                          Threads::Threads)
    # In layer order, so that CMake knows which folder builds on which.
    get_property(below GLOBAL PROPERTY KIV_LAYER_BELOW_${folder})
    foreach(lower IN LISTS below)
      if(TARGET kiv_${lower})
        target_link_libraries(kiv_${folder} PRIVATE kiv_${lower})
      endif()
    endforeach()
  else()
    target_sources(kiv_${folder} PRIVATE ${ARGN})
  endif()
endfunction()

# kiv_upward_include(<source> <folder>): <source> still includes headers up
# to <folder>'s layer; it is compiled against that layer's view.
function(kiv_upward_include source folder)
  set_property(SOURCE "${source}" APPEND PROPERTY INCLUDE_DIRECTORIES
               "${KIV_LAYER_VIEWS}/${folder}")
endfunction()

# kiv_product_library(<name>): one static library of every folder's objects.
function(kiv_product_library name)
  get_property(folders GLOBAL PROPERTY KIV_LAYER_FOLDERS)
  set(objects "")
  foreach(folder IN LISTS folders)
    if(TARGET kiv_${folder})
      list(APPEND objects $<TARGET_OBJECTS:kiv_${folder}>)
    endif()
  endforeach()
  add_library(${name} STATIC ${objects})
endfunction()
