# The Debian package, made by CPack's DEB generator from the install rules
# (scripts/package runs it): the package holds exactly what `cmake --install`
# puts in the prefix, made from the tree that was built, so no second recipe
# can drift from the install rules. Dependencies come from dpkg-shlibdeps;
# the DEB generator strips the programs itself (stripped before, it would
# have nothing to split) and puts their debug symbols into a -dbgsym package
# beside it, so crash reports still symbolicate.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quorvel)
set(CPACK_PACKAGE_CONTACT "Quorvel <support@quorvel.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "voice dictation into any application")
set(CPACK_PACKAGE_DESCRIPTION
    "Press a shortcut or hold a key, speak, and Quorvel pastes the\nrecognised, polished text where you were typing. A second shortcut\npolishes the selected text in place. It works on X11 and Wayland desktops.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quorvel.app")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Used at run time without being linked: the accessibility bus (focus and
# text insertion), a sound server, and xdg-open for links.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "at-spi2-core, pulseaudio | pipewire-pulse, xdg-utils")
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
# Installing (and so packaging) builds nothing beyond what the install rules
# take, which building `quorvel` makes: a test build's test programs stay out.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(CPack)
