// The frontend release archive that Web fetches when the package's own
// `build` folder is missing. The digest is that of the archive that
// scripts/pack-frontend packs from src/quorvel/build; after the frontend
// changes, `scripts/pack-frontend --update` rewrites it here.
#pragma once

namespace rapidsite {

inline constexpr const char *FRONTEND_ARCHIVE_URL =
    "https://github.com/quorvel/quorvel/releases/download/V2.0.6/static.zip";
inline constexpr const char *FRONTEND_ARCHIVE_SHA256 =
    "8e1b4d76500246830197784cf385e78cfc34e3545edd72cb9c0d4d1f4c1b701e";

}  // namespace rapidsite
