"""Clients of the console as scripts and other programs write them.

usage: console_clients.py PORT CAFILE load|refusals

load: GETs on fresh connections first (so that the console has served many
connections), then clients at once each sending add-target POSTs with the
body in a TLS write of its own (right after the headers, or after a pause),
then POSTs through http.client on kept-alive connections. refusals: bodies
and requests the console must answer with an error status in words.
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


def call(method, path, body=None):
    """One request on a connection of its own: (status, decoded body or text)."""
    c = connection()
    try:
        c.request(method, path, body=body, headers=HEADERS)
        answer = c.getresponse()
        text = answer.read()
        try:
            return answer.status, json.loads(text)
        except ValueError:
            return answer.status, text.decode(errors="replace")
    except (OSError, http.client.HTTPException) as error:
        return 0, "no answer: %r" % error
    finally:
        c.close()


def target_body(name):
    return json.dumps({"TargetName": name, "DevicePath": "/srv/%s.img" % name, "DeviceSize": 1 << 20})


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
            answer = b""
            while b"\r\n" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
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


print(json.dumps(load() if sys.argv[3] == "load" else refusals()))
