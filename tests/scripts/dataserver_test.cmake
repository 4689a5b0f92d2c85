# The data server's own options: the credential file, the read-only public
# prefix and what it must keep refusing.
add_test(NAME dataserver_options
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/dataserver_test.py)
set_tests_properties(dataserver_options PROPERTIES TIMEOUT 120)
