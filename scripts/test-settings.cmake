# The tests' build settings, read by scripts/test, scripts/sanitize and the
# benchmark build as an initial cache (cmake -C scripts/test-settings.cmake).
#
# The executable starts its backend keep-alive at once: every network
# setting points at a closed loopback port, so no test sends traffic (or a
# name lookup) off the machine. The end-to-end test serves that port itself
# inside a network namespace of its own; the auth service's public key there
# is a test value its fake checks. FORCE applies them to an existing build
# folder too.
set(QUORVEL_BACKEND_URL "http://127.0.0.1:9" CACHE STRING "" FORCE)
set(QUORVEL_SONIOX_HOST "127.0.0.1" CACHE STRING "" FORCE)
set(QUORVEL_ELEVENLABS_ORIGIN "http://127.0.0.1:9" CACHE STRING "" FORCE)
set(QUORVEL_SUPABASE_URL "http://127.0.0.1:9" CACHE STRING "" FORCE)
set(QUORVEL_SUPABASE_ANON_KEY "quorvel-test-anon-key" CACHE STRING "" FORCE)
set(QUORVEL_UPDATE_ENDPOINTS
    "http://127.0.0.1:9/v1/desktop/{{target}}/latest.json;http://127.0.0.1:9/v1/desktop/latest.json"
    CACHE STRING "" FORCE)
# The update fakes speak plain http on loopback, which only a build with this
# origin accepts besides https; it also makes the build folder's signing key.
set(QUORVEL_UPDATE_TEST_ORIGIN "http://127.0.0.1:9" CACHE STRING "" FORCE)
