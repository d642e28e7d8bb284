# The Debian package: `cpack -G DEB` in a build tree (scripts/package builds
# Release and runs it) makes cdnlog_VERSION_ARCH.deb from the install rules:
# the binary (stripped), the man page, the bash completion and the examples.
# It recommends bash-completion, which loads the completion.
# dpkg-shlibdeps (package dpkg-dev) reads the binary's shared libraries and
# writes the Depends line (libcurl, libssl, libisal, the C++ runtime).
# The -host default is the build's CDNLOG_DEFAULT_HOST, as for scripts/build.

set(CDNLOG_PACKAGE_MAINTAINER "cdnlog packager <cdnlog@example.com>" CACHE STRING
    "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cdnlog)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "fetch a CDN domain's access logs and merge each day into one file")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "For each requested day, cdnlog asks the CDN provider's API which gzip
access-log files exist for a domain, downloads them all at once, gunzips
them all at once and concatenates them in name order into one file for the
day. Made to run unattended from cron or a systemd timer: its log lines and
exit status are its interface.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CDNLOG_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The bash completion is loaded by bash-completion when cdnlog is first
# completed; it works without it too, once sourced (README, man page).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
