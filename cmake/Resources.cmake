# Resources of the two bundles: Telmora.bundle/Resources/unsupported.camera, and TelmoraSupport.bundle
# with its Info.plist and Resources/PlugIns.assets, the stored zip of the camera records
# (resources/support/cameras/*.cam) and lens dictionaries (resources/support/lenses/*.ln).

# The method versions whose engines are in the build: a record may offer only these (the packer refuses
# any other). Extend the list as the engines arrive.
set(TELMORA_BUILT_METHODS 0 1 2 3 8)
# The V3 engine's method and the device engine's (and the chain's, whose demosaic runs on it).
if(OpenCL_FOUND)
  list(APPEND TELMORA_BUILT_METHODS 4 5 6 7)
  list(SORT TELMORA_BUILT_METHODS)
endif()
set(TELMORA_ENGINE_METHODS "${TELMORA_BUILT_METHODS}" CACHE INTERNAL "Method versions with an engine in the build")
# The raw images offer the DNG forms of a version only when it is in the list.
string(REPLACE ";" "," TELMORA_ENGINE_METHODS_TEXT "${TELMORA_ENGINE_METHODS}")
target_compile_definitions(tm_rawimage PRIVATE TELMORA_ENGINE_METHODS="${TELMORA_ENGINE_METHODS_TEXT}")

add_executable(telmora_pack_assets ${PROJECT_SOURCE_DIR}/resources/support/tools/PackAssets.cpp)
target_link_libraries(telmora_pack_assets PRIVATE tm_support tm_rawimage)

file(GLOB TELMORA_SUPPORT_RECORDS CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/resources/support/cameras/*.cam
    ${PROJECT_SOURCE_DIR}/resources/support/lenses/*.ln)
list(SORT TELMORA_SUPPORT_RECORDS)

set(TELMORA_SUPPORT_BUNDLE_DIR ${CMAKE_BINARY_DIR}/TelmoraSupport.bundle)
configure_file(${PROJECT_SOURCE_DIR}/resources/support/Info.plist.in ${TELMORA_SUPPORT_BUNDLE_DIR}/Info.plist @ONLY)
file(MAKE_DIRECTORY ${TELMORA_SUPPORT_BUNDLE_DIR}/Resources)

set(TELMORA_SUPPORT_ARCHIVE ${TELMORA_SUPPORT_BUNDLE_DIR}/Resources/PlugIns.assets)
add_custom_command(OUTPUT ${TELMORA_SUPPORT_ARCHIVE}
    COMMAND telmora_pack_assets ${TELMORA_SUPPORT_ARCHIVE} "--methods=${TELMORA_ENGINE_METHODS}"
            ${TELMORA_SUPPORT_RECORDS}
    DEPENDS telmora_pack_assets ${TELMORA_SUPPORT_RECORDS}
    COMMENT "Packing the support records into PlugIns.assets"
    VERBATIM)

set(TELMORA_UNSUPPORTED_RECORD ${TELMORA_BUNDLE_DIR}/Resources/unsupported.camera)
add_custom_command(OUTPUT ${TELMORA_UNSUPPORTED_RECORD}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/resources/unsupported.camera ${TELMORA_UNSUPPORTED_RECORD}
    DEPENDS ${PROJECT_SOURCE_DIR}/resources/unsupported.camera
    VERBATIM)

add_custom_target(telmora_support_resources ALL DEPENDS ${TELMORA_SUPPORT_ARCHIVE} ${TELMORA_UNSUPPORTED_RECORD})
add_dependencies(telmora telmora_support_resources)

# The support tests read the packed archive and run the telmora command over it.
if(TARGET test_support)
  add_dependencies(test_support telmora_support_resources)
endif()
