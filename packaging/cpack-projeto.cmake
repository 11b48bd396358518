# Read by cpack while it builds the package. CPack's DEB generator runs
# dpkg-shlibdeps on every ELF file of the package; the one given here runs it
# on the program only (see dpkg-shlibdeps-sem-modulo).
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_ZAVUDIV_SHLIBDEPS)
  set(SHLIBDEPS_EXECUTABLE "${CPACK_ZAVUDIV_SHLIBDEPS}" CACHE FILEPATH "dpkg-shlibdeps sem o modulo de janela" FORCE)
endif()
