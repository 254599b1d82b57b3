# The SVG engine parses with the system's expat (Debian: libexpat1-dev).
find_package(EXPAT REQUIRED)
target_link_libraries(qv_engine_${engine} PUBLIC EXPAT::EXPAT)
# Float text is the numtext engine's, shared with the runtime.
target_link_libraries(qv_engine_${engine} PUBLIC qv_engine_numtext)
