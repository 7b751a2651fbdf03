#!/usr/bin/env python3
"""Holds N idle keep-alive connections to a server (each after one answered request) until
standard input closes; prints "ready N" once they are all open.

    python3 bench/http/idle.py 127.0.0.1 6482 10000 /api/version
"""
import socket
import sys

host, port, count, target = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
request = f"GET {target} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
held = []
for _ in range(count):
    s = socket.create_connection((host, port))
    s.sendall(request)
    answer = b""
    while b"\r\n\r\n" not in answer:
        answer += s.recv(65536)
    head, _, body = answer.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        body += s.recv(65536)
    held.append(s)
print(f"ready {len(held)}", flush=True)
sys.stdin.read()
