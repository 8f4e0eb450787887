#!/usr/bin/env python3
"""A platform service written from the API's description, independent of the C++ peer.

Serves 127.0.0.1 on an ephemeral port, prints "ready PORT", and writes one JSON object per
request (method, path, headers in lower case, fields) to the log given. Modes:
  ok       every API path answers {"resultCode": 200, ...}
  expired  answers 10002 until the request carries the token its refresh handed out;
           the refresh is answered only once two requests have met the expired token
  late     as expired, but the refresh is answered at once and the second request's 10002 only
           once that answer has been out for a moment (it reaches the client after the refresh)
  endless  always 10002 (the refresh succeeds)
  status500, notjson   an HTTP 500, an answer that is not JSON
"""
import json
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

mode, log_path = sys.argv[1], sys.argv[2]
lock = threading.Lock()
expired_seen = threading.Condition(lock)
state = {"expired": 0, "refreshed": False}
NEW = "judge-token"


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self, body):
        url = urllib.parse.urlsplit(self.path)
        fields = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        fields.update(urllib.parse.parse_qsl(body, keep_blank_values=True))
        entry = {"method": self.command, "path": url.path,
                 "headers": {k.lower(): v for k, v in self.headers.items()}, "fields": fields}
        with lock:
            with open(log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")
        if mode == "status500":
            return self.answer(500, "{}")
        if mode == "notjson":
            return self.answer(200, "<html>not json</html>")
        if url.path == "/statistics.do":
            return self.answer(200, "ok")
        if url.path == "/oauth/token/refreshToken":
            if mode == "expired":
                with expired_seen:
                    expired_seen.wait_for(lambda: state["expired"] >= 2, timeout=60)
            self.answer(200, json.dumps(
                {"code": 200, "data": {"access_token": NEW, "expires_in": 60}}))
            with expired_seen:
                state["refreshed"] = True
                expired_seen.notify_all()
            return None
        token = self.headers.get("accessToken")
        if mode == "endless" or (mode in ("expired", "late") and token != NEW):
            with expired_seen:
                state["expired"] += 1
                expired_seen.notify_all()
                if mode == "late" and state["expired"] == 2:
                    expired_seen.wait_for(lambda: state["refreshed"], timeout=60)
            if mode == "late" and state["expired"] == 2:
                time.sleep(0.3)
            return self.answer(200, json.dumps({"meta": {"code": 10002, "message": "expired"}}))
        data = {"clientId": 5, "lineId": 2,
                "conferenceInfos": {"strRoomId": fields.get("strRoomId", ""), "vtmIp": "127.0.0.1",
                                    "vtmPort": 7000, "publicKey": {"key": "QQ==", "version": 1}},
                "dclogConfig": {"address": "http://127.0.0.1:%d/log/statistics.do"
                                % self.server.server_address[1], "interval": 60}}
        return self.answer(200, json.dumps({"resultCode": 200, "data": data}))

    def do_GET(self):
        self.handle_any("")

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.handle_any(self.rfile.read(n).decode())


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print("ready %d" % server.server_address[1], flush=True)
server.serve_forever()
