# Under wine64: Kestrune.exe against the real registry, files and processes. The driver
# registers uninstall keys with reg.exe, lays out packages with fake uninstallers that
# record how they were started, runs Kestrune.exe and checks what happened.
add_executable(zr_fake_uninstaller wine/fake_uninstaller.cpp)
target_compile_definitions(zr_fake_uninstaller PRIVATE ZR_FAKE_ID="original")
target_link_libraries(zr_fake_uninstaller PRIVATE zr_warnings)

add_executable(zr_fake_unwise_new wine/fake_uninstaller.cpp)
target_compile_definitions(zr_fake_unwise_new PRIVATE ZR_FAKE_ID="updated")
target_link_libraries(zr_fake_unwise_new PRIVATE zr_warnings)

add_executable(kestrune_wine_tests wine/kestrune_wine_test.cpp)
target_link_libraries(kestrune_wine_tests PRIVATE zr_warnings GTest::gtest_main)
add_dependencies(kestrune_wine_tests Kestrune zr_fake_uninstaller zr_fake_unwise_new)
zr_add_gtest(kestrune_wine_tests TIMEOUT 600)
