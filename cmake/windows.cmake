# The libraries of the Windows build (cmake/mingw-w64-x86_64.cmake): Debian's
# zlib for mingw, and the rest from the cache that scripts/setup fills from
# Debian's source packages. The system's own facilities stand in for OpenSSL
# and ICU (BCrypt, CryptProtectData, NormalizeString, LCMapStringEx).
set(ZAVUDIV_WINDOWS_PREFIX "${ZAVUDIV_WINDOWS_PREFIX}" CACHE PATH
  "Prefix of the Windows libraries that scripts/setup builds")
if(NOT EXISTS "${ZAVUDIV_WINDOWS_PREFIX}/include/httplib.h")
  message(FATAL_ERROR "Bibliotecas do Windows ausentes em ${ZAVUDIV_WINDOWS_PREFIX}: rode bash scripts/setup")
endif()

# Windows 10 and later; no min/max macros over std::min and std::max.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX)
# The C99 printf family (%zu, %lld) of mingw's own runtime, which the log's
# formatting uses; the old system runtime knows neither.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
# Big objects: the test programs and the server's routes pass the PE/COFF
# section limit of the default object format.
add_compile_options(-Wa,-mbig-obj)

# Static zlib, so that no zlib1.dll has to travel with the programs.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(libzip CONFIG REQUIRED)
find_package(CURL CONFIG REQUIRED)

add_library(zavudiv_httplib STATIC IMPORTED)
set_target_properties(zavudiv_httplib PROPERTIES
  IMPORTED_LOCATION "${ZAVUDIV_WINDOWS_PREFIX}/lib/libhttplib.a"
  INTERFACE_INCLUDE_DIRECTORIES "${ZAVUDIV_WINDOWS_PREFIX}/include"
  INTERFACE_COMPILE_DEFINITIONS "CPPHTTPLIB_ZLIB_SUPPORT"
  INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB;ws2_32;crypt32")

# nlohmann-json is header-only: the setup script links Debian's headers into
# the cache, so the build machine's /usr/include stays out of the way.
add_library(zavudiv_json INTERFACE)
target_include_directories(zavudiv_json SYSTEM INTERFACE "${ZAVUDIV_WINDOWS_PREFIX}/include")

set(ZAVUDIV_HTTPLIB zavudiv_httplib)
set(ZAVUDIV_BIBLIOTECAS
  zavudiv_httplib libzip::zip CURL::libcurl zavudiv_json Threads::Threads
  ws2_32 bcrypt crypt32 wintrust iphlpapi shell32 ole32 user32 advapi32 normaliz)
