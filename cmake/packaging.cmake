# The Debian package: `cpack -G DEB` in the build folder makes kavrel_<version>_<arch>.deb
# from the install rules, with its dependencies computed from the binary by dpkg-shlibdeps.
set(CPACK_PACKAGE_NAME kavrel)
set(CPACK_PACKAGE_VENDOR Ostrevan)
set(CPACK_PACKAGE_CONTACT Ostrevan)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "copy the JPEG images stored inside files out into files of their own")
set(CPACK_PACKAGE_DESCRIPTION
    "Kavrel finds the JPEG images stored inside other files (disk images,
memory dumps, documents, archives, other JPEGs) by following their marker
structure, and copies each one out, byte for byte, into a new file beside
its input. Thumbnails held inside photos are found too. Existing files are
never overwritten.
.
kavrel-recover recovers them from disk images and devices into a folder of
its own instead: each image checked by decoding it with libjpeg-turbo,
whole, damaged, unchecked and nested images apart, duplicates written once,
a DFXML report with offsets and SHA-256 hashes, progress on a terminal, runs
that resume after an interruption, and byte ranges for scanning in parts.
.
kavrel-cluster runs kavrel-recover on a Dask cluster, a range of an input
per task, and merges the ranges' reports into the report of one run.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# kavrel-cluster, a Python program, runs on Dask distributed.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS python3-distributed)
include(CPack)
