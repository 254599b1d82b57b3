// The frontend release archive that Web fetches when the package's own
// `build` folder is missing. The digest is that of the archive that
// scripts/pack-frontend packs from src/quorvel/build; after the frontend
// changes, `scripts/pack-frontend --update` rewrites it here.
#pragma once

namespace rapidsite {

inline constexpr const char *FRONTEND_ARCHIVE_URL =
    "https://github.com/quorvel/quorvel/releases/download/V2.0.6/static.zip";
inline constexpr const char *FRONTEND_ARCHIVE_SHA256 =
    "f9d7d69f3c9e8542b6851efa08720f2658eaa2c8841fb3e1fc8cfc00d202290a";

}  // namespace rapidsite
