# The sheet engine reads worksheet XML with the system's expat (Debian: libexpat1-dev).
find_package(EXPAT REQUIRED)
target_link_libraries(qv_engine_${engine} PUBLIC EXPAT::EXPAT)
