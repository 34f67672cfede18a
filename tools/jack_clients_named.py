#!/usr/bin/python3
"""Counts the clients a JACK server has under a name and the names the server numbers after it
("name-01" … "name-09"): `jack_clients_named.py SERVER NAME` prints the count.

Asked from a process of its own: libjack lets every client of a process go at that process's next
open once the server dropped one of them, so a test's own looking client may be freed under it
when a loaded server drops the client under test."""
import ctypes
import sys
import time

JACK_NO_START_SERVER = 0x01
JACK_SERVER_NAME = 0x04
JACK_SERVER_ERROR = 0x20  # the server answered, and refused the client

server, base = sys.argv[1], sys.argv[2]
jack = ctypes.CDLL("libjack.so.0")
jack.jack_client_open.restype = ctypes.c_void_p
jack.jack_client_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.c_char_p]
jack.jack_get_uuid_for_client_name.restype = ctypes.c_void_p
jack.jack_get_uuid_for_client_name.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
jack.jack_free.argtypes = [ctypes.c_void_p]
jack.jack_client_close.argtypes = [ctypes.c_void_p]

# A loaded server refuses a client now and then: asked again while it refuses; the minute only bounds a
# server that went wrong.
deadline = time.monotonic() + 60
status = ctypes.c_int(0)
while not (client := jack.jack_client_open(b"zendri-test-count", JACK_NO_START_SERVER | JACK_SERVER_NAME,
                                           ctypes.byref(status), server.encode())) \
        and status.value & JACK_SERVER_ERROR and time.monotonic() < deadline:
    time.sleep(0.1)
if not client:
    print(f"cannot open a client on the JACK server {server!r} (status {status.value:#x})", file=sys.stderr)
    sys.exit(2)
count = 0
for k in range(10):
    uuid = jack.jack_get_uuid_for_client_name(client, (base if k == 0 else f"{base}-{k:02d}").encode())
    if uuid:
        count += 1
        jack.jack_free(uuid)
jack.jack_client_close(client)
print(count)
