# SPDX-License-Identifier: MIT
"""A stand-in upstream DNS server for the resolver tests: answers every
query on 127.0.0.1:PORT at once with one record of the type asked (A, AAAA,
MX, TXT, SVCB, HTTPS; no data for other types) and writes "name type" of
each query to LOG, after a first line "ready". Since it answers all of them,
a query that the resolver forwards when it should not shows up as an
answer. Ends after two minutes without a query."""

import socket
import sys

# rdata of the one record for each type; 0xC00C points at the question name.
RDATA = {
    1: bytes([192, 0, 2, 1]),                                   # A 192.0.2.1
    28: bytes.fromhex("20010db8000000000000000000000001"),      # AAAA 2001:db8::1
    15: b"\x00\x0a\x04mail\x07example\x00",                     # MX 10 mail.example.
    16: b"\x08upstream",                                        # TXT "upstream"
    64: b"\x00\x01\x00" + b"\x00\x01\x00\x03\x02h3",            # SVCB 1 . alpn=h3
    65: b"\x00\x01\x00" + b"\x00\x01\x00\x03\x02h3",            # HTTPS 1 . alpn=h3
}

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
log = open(sys.argv[2], "w")
print("ready", file=log, flush=True)
s.settimeout(120)
while True:
    try:
        data, peer = s.recvfrom(4096)
    except socket.timeout:
        break
    at, labels = 12, []
    while at < len(data) and data[at] != 0:
        labels.append(data[at + 1:at + 1 + data[at]].decode("ascii", "replace"))
        at += 1 + data[at]
    qtype = int.from_bytes(data[at + 1:at + 3], "big")
    print(".".join(labels).lower(), qtype, file=log, flush=True)
    question = data[12:at + 5]
    rdata = RDATA.get(qtype)
    answer = b""
    if rdata is not None:
        answer = (b"\xc0\x0c" + qtype.to_bytes(2, "big") + b"\x00\x01"
                  + (60).to_bytes(4, "big") + len(rdata).to_bytes(2, "big") + rdata)
    # flags: response, recursion desired and available, NOERROR
    s.sendto(data[:2] + b"\x81\x80" + b"\x00\x01" + (1 if answer else 0).to_bytes(2, "big")
             + bytes(4) + question + answer, peer)
