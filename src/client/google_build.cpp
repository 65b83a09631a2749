// The Google client values of this build. They come from the build
// configuration as compile definitions of this file alone, never from the
// source.
#ifndef PB_GOOGLE_CLIENT_ID
#define PB_GOOGLE_CLIENT_ID ""
#endif
#ifndef PB_GOOGLE_CLIENT_SECRET
#define PB_GOOGLE_CLIENT_SECRET ""
#endif

namespace pellowbank::client::detail {

extern const char* const kBuildGoogleClientID;
extern const char* const kBuildGoogleClientSecret;
const char* const kBuildGoogleClientID = PB_GOOGLE_CLIENT_ID;
const char* const kBuildGoogleClientSecret = PB_GOOGLE_CLIENT_SECRET;

}  // namespace pellowbank::client::detail
