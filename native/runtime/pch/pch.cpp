// Compiles the shared precompiled header (see pch.hpp).
