"""Clients of the console as scripts and other programs write them.

usage: console_clients.py PORT CAFILE load|refusals|deliveries

load: GETs on fresh connections first (so that the console has served many
connections), then clients at once each sending add-target POSTs with the
body in a TLS write of its own (right after the headers, or after a pause),
then POSTs through http.client on kept-alive connections. refusals: bodies
and requests the console must answer with an error status in words.
deliveries: each method that takes a body with its headers and body sent
whole, apart, after a pause, in small pieces, chunked, and behind
"Expect: 100-continue" (waiting for the 100 or not).
Prints one JSON object: what each request was answered.
"""
import base64
import http.client
import json
import socket
import ssl
import sys
import threading
import time

PORT = int(sys.argv[1])
CONTEXT = ssl.create_default_context(cafile=sys.argv[2])
CONTEXT.check_hostname = False
AUTH = "Basic " + base64.b64encode(b"root:quillfen").decode()
HEADERS = {"Authorization": AUTH, "X-Depotline-Console": "1", "Content-Type": "application/json"}
TIMEOUT = 60


def connection():
    return http.client.HTTPSConnection("127.0.0.1", PORT, context=CONTEXT, timeout=TIMEOUT)


def status_and_body(answer):
    """An answer's status and its body: JSON where it parses, else the text."""
    text = answer.read()
    try:
        return answer.status, json.loads(text)
    except ValueError:
        return answer.status, text.decode(errors="replace")


def call(method, path, body=None):
    """One request on a connection of its own: (status, decoded body or text)."""
    c = connection()
    try:
        c.request(method, path, body=body, headers=HEADERS)
        return status_and_body(c.getresponse())
    except (OSError, http.client.HTTPException) as error:
        return 0, "no answer: %r" % error
    finally:
        c.close()


def target_body(name):
    return json.dumps({"TargetName": name, "DevicePath": "/srv/%s.img" % name, "DeviceSize": 1 << 20})


def read_until(s, marker, size):
    """What the socket sends until marker has come (or the peer closes), read size bytes at a time."""
    got = b""
    while marker not in got:
        chunk = s.recv(size)
        if not chunk:
            break
        got += chunk
    return got


def split_post(path, body, pause):
    """A POST whose body goes in a TLS write of its own; the status line."""
    body = body.encode()
    head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: %s\r\nX-Depotline-Console: 1\r\n"
            "Content-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
            % (path, AUTH, len(body))).encode()
    try:
        with CONTEXT.wrap_socket(socket.create_connection(("127.0.0.1", PORT), timeout=TIMEOUT)) as s:
            s.sendall(head)
            if pause:
                time.sleep(pause)
            s.sendall(body)
            answer = read_until(s, b"\r\n", 4096)
            return answer.split(b"\r\n")[0].decode(errors="replace") or "no answer"
    except OSError as error:
        return "no answer: %r" % error


def load():
    targets = "/api/storageservers/1/targets"
    gets = [call("GET", "/api/storageservers")[0] for _ in range(200)]
    statuses = []
    lock = threading.Lock()

    def client(number):
        for i in range(5):
            line = split_post(targets, target_body("split-%d-%d" % (number, i)), 0.05 if i % 2 else 0)
            with lock:
                statuses.append(line)

    clients = [threading.Thread(target=client, args=(n,)) for n in range(8)]
    for t in clients:
        t.start()
    for t in clients:
        t.join()
    kept = connection()
    plain = []
    for i in range(200):
        try:
            kept.request("POST", targets, body=target_body("kept-%d" % i), headers=HEADERS)
            answer = kept.getresponse()
            answer.read()
            plain.append(answer.status)
        except (OSError, http.client.HTTPException) as error:
            plain.append("no answer: %r" % error)
            kept.close()
            kept = connection()
    kept.close()
    return {"gets": gets, "split": statuses, "httpclient": plain}


def deliver(method, path, body, how):
    """One request with its headers and body sent as `how` says, on a
    connection of its own: (status, decoded body or text)."""
    body = body.encode()
    chunked = how == "chunked in pieces"
    expect = how.startswith("expect")
    head = ("%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: %s\r\nX-Depotline-Console: 1\r\n"
            "Content-Type: application/json\r\n%s%sConnection: close\r\n\r\n"
            % (method, path, AUTH,
               "Transfer-Encoding: chunked\r\n" if chunked else "Content-Length: %d\r\n" % len(body),
               "Expect: 100-continue\r\n" if expect else "")).encode()
    try:
        with CONTEXT.wrap_socket(socket.create_connection(("127.0.0.1", PORT), timeout=TIMEOUT)) as s:
            if how == "whole":
                s.sendall(head + body)
            elif how == "body in a write of its own":
                s.sendall(head)
                s.sendall(body)
            elif how == "body after a pause":
                s.sendall(head)
                time.sleep(1.5)
                s.sendall(body)
            elif how == "everything in small pieces":
                for part in [head[i:i + 5] for i in range(0, len(head), 5)] + [body[i:i + 3] for i in
                                                                               range(0, len(body), 3)]:
                    s.sendall(part)
                    time.sleep(0.002)
            elif how == "chunked in pieces":
                s.sendall(head)
                for i in range(0, len(body), 4):
                    s.sendall(b"%x\r\n%s\r\n" % (len(body[i:i + 4]), body[i:i + 4]))
                    time.sleep(0.002)
                s.sendall(b"0\r\n\r\n")
            elif how == "expect, body after 100":
                # http.client skips a 100 itself: the interim answer is read by hand.
                s.sendall(head)
                interim = read_until(s, b"\r\n\r\n", 1)
                if not interim.startswith(b"HTTP/1.1 100 "):
                    return 0, "no 100 Continue before the body: %r" % interim[:200]
                s.sendall(body)
            elif how == "expect, body without waiting":
                s.sendall(head)
                time.sleep(0.3)
                s.sendall(body)
            answer = http.client.HTTPResponse(s)
            answer.begin()
            return status_and_body(answer)
    except (OSError, http.client.HTTPException) as error:
        return 0, "no answer: %r" % error


DELIVERIES = ["whole", "body in a write of its own", "body after a pause", "everything in small pieces",
              "chunked in pieces", "expect, body after 100", "expect, body without waiting"]


def deliveries():
    """Each method that takes a body, sent in each way: what each was answered."""
    targets = "/api/storageservers/1/targets"
    answers = {}
    for how in DELIVERIES:
        name = "piece-%d" % DELIVERIES.index(how)
        added = deliver("POST", targets, target_body(name), how)
        answers["POST " + how] = added
        config = json.dumps({"Https": True, "Port": PORT, "BindAddr": "127.0.0.%d" % (DELIVERIES.index(how) + 2)})
        answers["PUT " + how] = deliver("PUT", "/api/self/config", config, how)
        back = call("GET", "/api/self/config")
        answers["PUT config read back " + how] = back[1].get("BindAddr") if isinstance(back[1], dict) else back
        answers["PUT refused " + how] = deliver("PUT", "/api/self/config",
                                                json.dumps({"Https": True, "Port": PORT, "BindAddr": "999.1.1.1"}), how)
        ident = added[1].get("ID") if isinstance(added[1], dict) else None
        answers["DELETE " + how] = deliver("DELETE", "%s/%s" % (targets, ident), "{}", how)
        answers["PATCH " + how] = deliver("PATCH", "/api/storageservers/1", json.dumps({"ServerName": "patched"}), how)
    return answers


def refusals():
    deep = "[" * 100000 + "]" * 100000
    answers = {
        "nested JSON": call("PUT", "/api/self/config", deep),
        "huge body": call("POST", "/api/storageservers", b"x" * (64 << 20)),
        "bad BindAddr": call("PUT", "/api/self/config", json.dumps({"Https": True, "Port": 8443,
                                                                    "BindAddr": "999.1.1.1"})),
        "wrong current login": call("PUT", "/api/self/serverconfig", json.dumps(
            {"RemoteControl": {"Password": "wrong", "NewPassword": "other"}})),
    }
    # A body that stops coming after its first bytes: answered when the
    # console stops waiting, the rest never sent.
    try:
        with CONTEXT.wrap_socket(socket.create_connection(("127.0.0.1", PORT), timeout=TIMEOUT)) as s:
            s.sendall(("PUT /api/self/config HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: %s\r\n"
                       "X-Depotline-Console: 1\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n"
                       '{"Https"' % AUTH).encode())
            answer = http.client.HTTPResponse(s)
            answer.begin()
            answers["body that stops coming"] = (answer.status, json.loads(answer.read()))
    except (OSError, ValueError, http.client.HTTPException) as error:
        answers["body that stops coming"] = (0, "no answer: %r" % error)
    # A request line that is not HTTP: the first answer on the connection.
    try:
        with CONTEXT.wrap_socket(socket.create_connection(("127.0.0.1", PORT), timeout=TIMEOUT)) as s:
            s.sendall(b"NOT HTTP AT ALL\r\n\r\n")
            answer = http.client.HTTPResponse(s)
            answer.begin()
            answers["malformed request line"] = (answer.status, json.loads(answer.read()))
    except (OSError, ValueError, http.client.HTTPException) as error:
        answers["malformed request line"] = (0, "no answer: %r" % error)
    return answers


print(json.dumps({"load": load, "refusals": refusals, "deliveries": deliveries}[sys.argv[3]]()))
