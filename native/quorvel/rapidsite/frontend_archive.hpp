// The frontend release archive that Web fetches when the package's own
// `build` folder is missing. The digest is that of the archive that
// scripts/pack-frontend packs from src/quorvel/build; after the frontend
// changes, `scripts/pack-frontend --update` rewrites it here.
#pragma once

namespace rapidsite {

inline constexpr const char *FRONTEND_ARCHIVE_URL =
    "https://github.com/quorvel/quorvel/releases/download/V2.0.6/static.zip";
inline constexpr const char *FRONTEND_ARCHIVE_SHA256 =
    "7e0a2170b3ff092b8a6d09a9a6a18362be52ec275226acf4e7a4b0909a05b8ba";

}  // namespace rapidsite
