# The auth side's unit tests: crypto known answers, NTLMSSP/SPNEGO and the
# session-setup state machine, the credentials file, and impacket's NTLM
# client against the state machine (through smb_auth_probe).
foreach(t smb_crypto_test smb_auth_test smb_credentials_test smb_snapshots_test)
  string(REPLACE "smb_" "" src ${t})
  string(REPLACE "_test" "" src ${src})
  add_executable(${t} test_${src}.cpp)
  target_link_libraries(${t} PRIVATE kolvar_smb GTest::gtest_main)
  gtest_discover_tests(${t} PROPERTIES LABELS "smb;unit")
endforeach()

add_executable(smb_auth_probe auth_probe.cpp)
target_link_libraries(smb_auth_probe PRIVATE kolvar_smb)
# impacket is installed for the system's python only.
add_test(NAME smb_auth_impacket
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/test_auth_impacket.py $<TARGET_FILE:smb_auth_probe>)
set_tests_properties(smb_auth_impacket PROPERTIES LABELS "smb;impacket" TIMEOUT 60)

add_test(NAME smb_kolvar_user
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/test_kolvar_user.py $<TARGET_FILE:kolvar>)
set_tests_properties(smb_kolvar_user PROPERTIES LABELS "smb;cli" TIMEOUT 60)

# A small SMB2/3 client of our own (NTLMv2, 3.1.1 preauthentication,
# AES-GMAC signing, AES-128/256 CCM/GCM), for the daemon tests impacket
# cannot drive and for bench_smb.
add_library(kolvar_smb_client STATIC client/smb_client.cpp client/channels.cpp)
target_include_directories(kolvar_smb_client PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/client)
target_link_libraries(kolvar_smb_client PUBLIC kolvar_smb)

add_executable(smb_client_probe client_probe.cpp)
target_link_libraries(smb_client_probe PRIVATE kolvar_smb_client)
add_test(NAME smb_kolvard_OwnClient
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/test_own_client.py
          $<TARGET_FILE:kolvard> $<TARGET_FILE:smb_client_probe>)
set_tests_properties(smb_kolvard_OwnClient PROPERTIES LABELS "smb;daemon" TIMEOUT 300)

# Multichannel: sessions bound on several connections, through our client.
add_executable(smb_channel_probe channel_probe.cpp)
target_link_libraries(smb_channel_probe PRIVATE kolvar_smb_client)
add_test(NAME smb_kolvard_Multichannel
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/test_multichannel.py
          $<TARGET_FILE:kolvard> $<TARGET_FILE:smb_channel_probe>)
set_tests_properties(smb_kolvard_Multichannel PROPERTIES LABELS "smb;daemon" TIMEOUT 300)
