# Build settings for trying the application against the tests' fake backend
# and auth service on this machine (scripts/loopback-peers; see
# docs/local-dev-cloud.md). Read as an initial cache:
#   QUORVEL_BUILD_DIR=build-loopback scripts/build -C scripts/loopback-settings.cmake
# The port and the key are the ones the peers program uses by default.
set(QUORVEL_BACKEND_URL "http://127.0.0.1:8790" CACHE STRING "" FORCE)
set(QUORVEL_SUPABASE_URL "http://127.0.0.1:8790" CACHE STRING "" FORCE)
set(QUORVEL_SUPABASE_ANON_KEY "quorvel-loopback-anon-key" CACHE STRING "" FORCE)
set(QUORVEL_SENTRY_DSN "" CACHE STRING "" FORCE)
set(QUORVEL_SONIOX_HOST "127.0.0.1" CACHE STRING "" FORCE)
set(QUORVEL_ELEVENLABS_ORIGIN "http://127.0.0.1:8790" CACHE STRING "" FORCE)
set(QUORVEL_UPDATE_ENDPOINTS "http://127.0.0.1:8790/v1/desktop/latest.json" CACHE STRING "" FORCE)
