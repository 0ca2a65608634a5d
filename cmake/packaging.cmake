# The Debian packages: `cpack -G DEB` in the build folder makes kavrel_<version>_<arch>.deb
# (kavrel and kavrel-recover, with their dependencies computed from the binaries by
# dpkg-shlibdeps) and kavrel-cluster_<version>_all.deb (the Python program, which depends on
# Python 3 and Dask distributed, and on kavrel for kavrel-recover). Apart, so that kavrel-recover
# does not pull in Dask's hundreds of packages, and kavrel-cluster cannot be installed without
# what it runs on.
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
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL kavrel cluster)
set(CPACK_DEBIAN_KAVREL_PACKAGE_NAME kavrel)
set(CPACK_DEBIAN_KAVREL_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_KAVREL_PACKAGE_SUGGESTS kavrel-cluster)
set(CPACK_DEBIAN_CLUSTER_PACKAGE_NAME kavrel-cluster)
set(CPACK_DEBIAN_CLUSTER_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_CLUSTER_PACKAGE_DEPENDS
    "python3, python3-distributed, kavrel (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_CLUSTER_DESCRIPTION
    "kavrel-recover on a Dask cluster
kavrel-cluster runs kavrel-recover on a Dask cluster, a range of an input
per task, and merges the ranges into the output folder of one run.")
include(CPack)
