# The node's layers, from the lowest. Each layer is one static library that links the layer
# below it, and its sources see only the headers of their own layer and of the layers below: an
# include of a higher layer's header fails to compile ("No such file or directory"). The folders
# of a layer are listed in their own order too; scripts/include_graph.py reads this file and
# fails when a folder includes one listed after it.
#
#   sk_layer(<name> <folder>...)
#
# A folder's sources are the *.cc files directly in it (its subfolders are folders of their own),
# except unit tests (*_test.cc), fuzz targets (*_fuzz.cc) and program entries (*_main.cc);
# framework/sk_main.cc is the node's main function, not a program entry.
set(SK_LAYERS)
macro(sk_layer name)
    list(APPEND SK_LAYERS ${name})
    set(SK_LAYER_FOLDERS_${name} ${ARGN})
endmacro()

sk_layer(portability portability)
sk_layer(base falcrin_net/log falcrin_net/base falcrin_net/util falcrin_net/time falcrin_net/nodeid)
sk_layer(framework framework/timer framework/index_trees framework/interface framework/connection
         framework/nat)
sk_layer(storage falcrin_net/sliceLayout falcrin_net/storage)
sk_layer(overlay falcrin_net/cc)
sk_layer(content falcrin_net/balance falcrin_net/pull falcrin_net/push)
sk_layer(api falcrin_net/api)
sk_layer(http dashboard media_service)
sk_layer(node framework service_host)

# Builds the library sk_<layer> of every layer and its include tree below
# ${CMAKE_BINARY_DIR}/layers/<layer>: one symbolic link per header the layer may include, at the
# header's path from the source root. The include trees are private to each library; whoever
# links skyrel_core (programs, tests) includes from the source root.
function(sk_add_layers)
    set(visible)
    set(previous)
    foreach(layer IN LISTS SK_LAYERS)
        set(sources)
        foreach(dir IN LISTS SK_LAYER_FOLDERS_${layer})
            file(GLOB found CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.cc")
            foreach(f IN LISTS found)
                if(NOT f MATCHES "(_test|_fuzz|_main)\\.cc$" OR f MATCHES "/sk_main\\.cc$")
                    list(APPEND sources "${f}")
                endif()
            endforeach()
            list(APPEND visible "${dir}")
        endforeach()

        set(tree "${CMAKE_BINARY_DIR}/layers/${layer}")
        file(REMOVE_RECURSE "${tree}")
        foreach(dir IN LISTS visible)
            file(MAKE_DIRECTORY "${tree}/${dir}")
            file(GLOB headers CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*.h")
            foreach(h IN LISTS headers)
                get_filename_component(name "${h}" NAME)
                file(CREATE_LINK "${h}" "${tree}/${dir}/${name}" SYMBOLIC)
            endforeach()
        endforeach()

        add_library(sk_${layer} STATIC ${sources})
        target_include_directories(sk_${layer} PRIVATE "${tree}")
        target_compile_options(sk_${layer} PRIVATE ${SK_WARNINGS})
        target_compile_definitions(sk_${layer} PRIVATE SK_SOURCE_ROOT="${CMAKE_SOURCE_DIR}/")
        if(previous)
            target_link_libraries(sk_${layer} PUBLIC ${previous})
        endif()
        set(previous sk_${layer})
    endforeach()
endfunction()
