// The frontend release archive that Web fetches when the package's own
// `build` folder is missing. The digest is that of the archive that
// scripts/pack-frontend packs from src/quorvel/build; after the frontend
// changes, `scripts/pack-frontend --update` rewrites it here.
#pragma once

namespace rapidsite {

inline constexpr const char *FRONTEND_ARCHIVE_URL =
    "https://github.com/quorvel/quorvel/releases/download/V2.0.6/static.zip";
inline constexpr const char *FRONTEND_ARCHIVE_SHA256 =
    "3001fdf49eba0337ff5041a6a0810a65dab871d815a402c919bbdd32d5173ee4";

}  // namespace rapidsite
