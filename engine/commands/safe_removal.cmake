# Safe removal talks to udisks2 over D-Bus through sd-bus (libsystemd), so that the console
# driver needs no toolkit for it. Only the engine links it; callers get it through the engine.
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_sources(rq7_engine PRIVATE ${CMAKE_CURRENT_LIST_DIR}/safe_removal.cpp)
target_link_libraries(rq7_engine PRIVATE PkgConfig::SYSTEMD)
