// The frontend release archive that Web fetches when the package's own
// `build` folder is missing. The digest is that of the archive that
// scripts/pack-frontend packs from src/quorvel/build; after the frontend
// changes, `scripts/pack-frontend --update` rewrites it here.
#pragma once

namespace rapidsite {

inline constexpr const char *FRONTEND_ARCHIVE_URL =
    "https://github.com/quorvel/quorvel/releases/download/V2.0.6/static.zip";
inline constexpr const char *FRONTEND_ARCHIVE_SHA256 =
    "4beb7a9378aa4b7056d13e7d453585f38790c1361637900b71104984607f8636";

}  // namespace rapidsite
