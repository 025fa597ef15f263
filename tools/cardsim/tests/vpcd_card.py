#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""A virtual card that connects to a vpcd listener (briq-cardsim card=vpcd:PORT).

Every message is a 2-byte big-endian length and its payload; a 1-byte payload
is a control message (0 power off, 1 power on, 2 reset, 4 get ATR, which alone
is answered: with the ATR). Any other payload is an APDU, answered with its
bytes reversed and 90 00, so that a test can tell that the APDU arrived
unchanged and the answer came back unchanged.

Usage: vpcd_card.py PORT [MODE] [LOG]
  MODE normal   answer everything (default)
       cut      on an APDU starting with 80 CC: read it, send half of the
                length prefix and disconnect (a card pulled in mid-APDU)
       silent   on an APDU starting with 80 CC: never answer, stay connected
     A card that speaks out of turn, each frame it sends unasked being 6A 82:
       early    sends one as soon as it connects
       chatty   answers every control message but get ATR with one
       flood    sends three behind every answer to an APDU
       longatr  answers get ATR with a 40-byte ATR
  LOG  file that gets one line per message received ("ctl N" or "apdu HEX")
"""
import socket
import sys
import time

ATR = bytes.fromhex("3B8880010000000000000000000009")
UNASKED = bytes.fromhex("6A82")


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def send(sock, payload):
    sock.sendall(len(payload).to_bytes(2, "big") + payload)


def main():
    port = int(sys.argv[1])
    mode = sys.argv[2] if len(sys.argv) > 2 else "normal"
    log = open(sys.argv[3], "a", buffering=1) if len(sys.argv) > 3 else None
    sock = None
    for _ in range(100):
        try:
            sock = socket.create_connection(("127.0.0.1", port))
            break
        except OSError:
            time.sleep(0.05)
    if sock is None:
        sys.exit("vpcd_card: nobody listens on port %d" % port)
    print("connected", flush=True)
    try:
        if mode == "early":
            send(sock, UNASKED)
        while True:
            length = int.from_bytes(read_exact(sock, 2), "big")
            payload = read_exact(sock, length)
            if length == 1:
                if log:
                    log.write("ctl %d\n" % payload[0])
                if payload[0] == 4:
                    send(sock, ATR + bytes(25) if mode == "longatr" else ATR)
                elif mode == "chatty":
                    send(sock, UNASKED)
                continue
            if log:
                log.write("apdu %s\n" % payload.hex())
            if payload[:2] == b"\x80\xcc" and mode == "cut":
                sock.sendall(b"\x00")
                sock.close()
                return
            if payload[:2] == b"\x80\xcc" and mode == "silent":
                time.sleep(3600)
            send(sock, payload[::-1] + b"\x90\x00")
            if mode == "flood":
                for _ in range(3):
                    send(sock, UNASKED)
    except EOFError:
        pass


if __name__ == "__main__":
    main()
