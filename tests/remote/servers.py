#!/usr/bin/env python3
"""The servers the remote tests read from, all on 127.0.0.1 and ephemeral
ports: nginx serving a directory over HTTP and over HTTPS (with a CA and
server certificate made here), the S3 server moto with signatures checked,
and the fault proxy (fault_proxy.py) in front of nginx's HTTP and of moto.

    servers.py start --state DIR [--root WWW] [--moto-python PY]
    servers.py stop  --state DIR
    servers.py --state DIR s3-put KEY FILE       (into the bucket of the state)

`start` writes DIR/state.json (see start() for its fields) and returns once
every server answers; `stop` ends them by the process ids in it. Only the
processes started here are ever signalled, and only while they are the same
processes (their start time is recorded). The proxy watches the process
that ran `start` (under CTest: ctest itself; under pytest: the test
process) and ends every server when it is gone, so that an interrupted run
leaves nothing behind.

The S3 server takes PY (or $ST_MOTO_PYTHON, else this interpreter) to run
moto; when it cannot import moto, state.json has "s3": null and the S3
tests skip (or fail, where ST_TEST_REQUIRE_REMOTE=1).
"""

import argparse
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import s3sign  # noqa: E402

BUCKET = "st-models"
REGION = "us-east-1"
# moto checks signatures after this many actions: the three that make the
# user whose key the tests sign with.
SETUP_ACTIONS = 3
READY_SECONDS = 60
STOP_SECONDS = 10
PORT_TRIES = 5


def _start_time(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return None if fields[0] == "Z" else fields[19]
    except (OSError, IndexError):
        return None


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def _wait(pred, what, log=None):
    deadline = time.monotonic() + READY_SECONDS
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.05)
    tail = ""
    if log and os.path.exists(log):
        with open(log, errors="replace") as f:
            tail = ": " + " | ".join(f.read().splitlines()[-5:])
    raise RuntimeError(f"{what} did not start within {READY_SECONDS}s{tail}")


def make_certificates(d):
    """A CA and a server certificate it signed for 127.0.0.1 and localhost."""
    ca_key, ca = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    key, csr, cert = (os.path.join(d, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(d, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n")

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
        "-days", "2", "-subj", "/CN=st_reader test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=127.0.0.1")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


NGINX_CONF = """\
{user}worker_processes 4;
pid {d}/nginx.pid;
error_log {d}/nginx-error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {d}/nginx-tmp/body;
  proxy_temp_path {d}/nginx-tmp/proxy;
  fastcgi_temp_path {d}/nginx-tmp/fastcgi;
  uwsgi_temp_path {d}/nginx-tmp/uwsgi;
  scgi_temp_path {d}/nginx-tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  keepalive_timeout 120s;
  server {{
    listen 127.0.0.1:{http};
    root {root};
  }}
  server {{
    listen 127.0.0.1:{https} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {root};
  }}
}}
"""


def start_nginx(d, root, cert, key):
    os.makedirs(os.path.join(d, "nginx-tmp"), exist_ok=True)
    conf = os.path.join(d, "nginx.conf")
    for _ in range(PORT_TRIES):
        http, https = _free_port(), _free_port()
        # Run as root, nginx's workers would read as nobody, who may not
        # enter the test's private directories.
        user = "user root;\n" if os.geteuid() == 0 else ""
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(user=user, d=d, root=root, http=http, https=https,
                                      cert=cert, key=key))
        r = subprocess.run(["nginx", "-p", d, "-e", os.path.join(d, "nginx-error.log"),
                            "-c", conf], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True)
        if r.returncode == 0:
            pidfile = os.path.join(d, "nginx.pid")
            _wait(lambda: os.path.exists(pidfile) and _answers(http) and _answers(https),
                  "nginx", os.path.join(d, "nginx-error.log"))
            with open(pidfile) as f:
                return int(f.read()), http, https
        if "Address already in use" not in r.stdout:
            raise RuntimeError("nginx did not start: " + r.stdout.strip().replace("\n", " | "))
    raise RuntimeError("nginx: no free port pair after several tries")


def moto_pinned():
    """The moto version of moto-requirements.txt."""
    with open(os.path.join(HERE, "moto-requirements.txt")) as f:
        return re.search(r"^moto\[server\]==(\S+)$", f.read(), re.M).group(1)


def moto_usable(python):
    """Whether python runs the pinned moto: another version (5.2.1, for one)
    refuses signed listings that the pinned one takes, which would pass for
    a fault of the client."""
    check = ("import importlib.metadata, sys, moto.server; "
             f"sys.exit(importlib.metadata.version('moto') != {moto_pinned()!r})")
    return subprocess.run([python, "-c", check], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def _xml_field(body, name):
    m = re.search(rf"<{name}>([^<]*)</{name}>".encode(), body)
    if not m:
        raise RuntimeError(f"S3 server setup: no {name} in {body[:200]!r}")
    return m.group(1).decode()


def start_moto(d, python):
    log = os.path.join(d, "moto.log")
    env = dict(os.environ, INITIAL_NO_AUTH_ACTION_COUNT=str(SETUP_ACTIONS))
    for _ in range(PORT_TRIES):
        port = _free_port()
        with open(log, "w") as out:
            proc = subprocess.Popen([python, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
                                    stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    env=env, start_new_session=True)
        _wait(lambda: proc.poll() is not None or _answers(port), "moto", log)
        if proc.poll() is None:
            return proc.pid, port
    raise RuntimeError("moto: no free port after several tries")


def setup_s3(endpoint):
    """The user the tests sign as, allowed everything, and its bucket."""
    def iam(action, **params):
        body = "&".join(f"{k}={s3sign._quote(v)}" for k, v in
                        dict(Action=action, Version="2010-05-08", **params).items()).encode()
        status, _, answer = s3sign.signed_request(
            endpoint, "POST", "/", access_key="setup", secret_key="setup", service="iam",
            body=body, headers={"content-type": "application/x-www-form-urlencoded"})
        if status != 200:
            raise RuntimeError(f"S3 server setup: {action}: {status} {answer[:200]!r}")
        return answer

    iam("CreateUser", UserName="reader")
    iam("PutUserPolicy", UserName="reader", PolicyName="all",
        PolicyDocument=json.dumps({"Version": "2012-10-17", "Statement": [
            {"Effect": "Allow", "Action": "*", "Resource": "*"}]}))
    answer = iam("CreateAccessKey", UserName="reader")
    creds = {"access_key_id": _xml_field(answer, "AccessKeyId"),
             "secret_access_key": _xml_field(answer, "SecretAccessKey")}
    status, _, answer = s3sign.signed_request(endpoint, "PUT", f"/{BUCKET}",
                                              access_key=creds["access_key_id"],
                                              secret_key=creds["secret_access_key"])
    if status != 200:
        raise RuntimeError(f"S3 server setup: create bucket: {status} {answer[:200]!r}")
    return creds


def start_proxy(d, upstreams, owner, reap):
    ready = os.path.join(d, "proxy.json")
    # A ready file an earlier run left would be taken for this proxy's.
    if os.path.exists(ready):
        os.remove(ready)
    log = os.path.join(d, "proxy.log")
    args = [sys.executable, os.path.join(HERE, "fault_proxy.py"), "--ready", ready,
            "--owner", f"{owner}:{_start_time(owner)}"]
    args += [f"--upstream={n}={p}" for n, p in upstreams.items()]
    args += [f"--reap={p}" for p in reap]
    with open(log, "w") as out:
        proc = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True)
    _wait(lambda: proc.poll() is not None or os.path.exists(ready), "the fault proxy", log)
    if proc.poll() is not None:
        raise RuntimeError("the fault proxy ended at start: see " + log)
    with open(ready) as f:
        return proc.pid, json.load(f)


def start(state_dir, root=None, moto_python=None, owner=None):
    """Starts every server; returns the state, also written to state_dir/state.json:

    root            the directory nginx serves (also over the proxy)
    ca              the CA bundle that verifies https
    http, https     nginx's base URLs (https also as https_localhost)
    proxy           {"http": URL before nginx, "s3": URL before moto, "control": URL}
    s3              {"endpoint", "region", "bucket", "access_key_id",
                     "secret_access_key"} of moto, or None
    pids            {name: [pid, start time]}
    """
    state_dir = os.path.abspath(state_dir)
    os.makedirs(state_dir, exist_ok=True)
    # Servers an interrupted run left behind in this directory go first.
    stop(state_dir)
    root = os.path.abspath(root or os.path.join(state_dir, "www"))
    os.makedirs(root, exist_ok=True)
    owner = owner or os.getpid()
    state = {"root": root, "pids": {}}
    statefile = os.path.join(state_dir, "state.json")

    def save():
        tmp = statefile + ".tmp"
        with open(tmp, "w") as f:
            json.dump(state, f, indent=1)
        os.replace(tmp, statefile)

    def started(name, pid):
        state["pids"][name] = [pid, _start_time(pid)]
        save()

    try:
        ca, cert, key = make_certificates(state_dir)
        state["ca"] = ca
        pid, http, https = start_nginx(state_dir, root, cert, key)
        started("nginx", pid)
        state["http"] = f"http://127.0.0.1:{http}"
        state["https"] = f"https://127.0.0.1:{https}"
        state["https_localhost"] = f"https://localhost:{https}"
        upstreams = {"http": http}
        moto_python = moto_python or os.environ.get("ST_MOTO_PYTHON") or sys.executable
        state["s3"] = None
        if moto_usable(moto_python):
            pid, port = start_moto(state_dir, moto_python)
            started("moto", pid)
            endpoint = f"http://127.0.0.1:{port}"
            creds = setup_s3(endpoint)
            state["s3"] = dict(endpoint=endpoint, region=REGION, bucket=BUCKET, **creds)
            upstreams["s3"] = port
        reap = [state["pids"][n][0] for n in state["pids"]]
        pid, ports = start_proxy(state_dir, upstreams, owner, reap)
        started("proxy", pid)
        state["proxy"] = {n: f"http://127.0.0.1:{p}" for n, p in ports.items()}
        save()
    except BaseException:
        stop(state_dir)
        raise
    return state


def _signal(pid, start_time, sig):
    if _start_time(pid) != start_time:
        return False
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        return False
    return True


def _reap(pid):
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


def stop(state_dir):
    """Ends the servers recorded in state_dir/state.json, the proxy first."""
    statefile = os.path.join(os.path.abspath(state_dir), "state.json")
    try:
        with open(statefile) as f:
            state = json.load(f)
    except FileNotFoundError:
        return
    pids = state.get("pids", {})
    order = [n for n in ("proxy", "moto", "nginx") if n in pids]
    for name in order:
        _signal(*pids[name], signal.SIGTERM)
    deadline = time.monotonic() + STOP_SECONDS
    for name in order:
        pid, st = pids[name]
        while _start_time(pid) == st and time.monotonic() < deadline:
            _reap(pid)
            time.sleep(0.05)
        if _signal(pid, st, signal.SIGKILL):
            time.sleep(0.1)
        _reap(pid)
    os.remove(statefile)


def load(state_dir):
    with open(os.path.join(state_dir, "state.json")) as f:
        return json.load(f)


def s3_request(state, method, key, **kw):
    s3 = state["s3"]
    endpoint = kw.pop("endpoint", s3["endpoint"])
    return s3sign.signed_request(endpoint, method, f"/{s3['bucket']}/{key}",
                                 access_key=s3["access_key_id"],
                                 secret_key=s3["secret_access_key"], region=s3["region"], **kw)


def s3_put(state, key, data):
    # urllib would label the body a form, which the server then parses.
    status, _, answer = s3_request(state, "PUT", key, body=data,
                                   headers={"content-type": "application/octet-stream"})
    if status != 200:
        raise RuntimeError(f"S3 put {key}: {status} {answer[:200]!r}")


def _call_control(state, method, path, body=None):
    req = urllib.request.Request(state["proxy"]["control"] + path, method=method,
                                 data=None if body is None else json.dumps(body).encode())
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


def set_faults(state, listener, rules):
    """Replaces the fault rules of one proxy listener ("http" or "s3")."""
    _call_control(state, "POST", "/rules", {"listener": listener, "rules": rules})


def reset_proxy(state):
    _call_control(state, "POST", "/reset", {})


def proxy_stats(state):
    return _call_control(state, "GET", "/stats")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("command", choices=["start", "stop", "s3-put"])
    ap.add_argument("--state", required=True, help="directory of state.json and the servers' files")
    ap.add_argument("--root", help="directory nginx serves (default STATE/www)")
    ap.add_argument("--moto-python", help="interpreter that runs moto")
    ap.add_argument("args", nargs="*")
    a = ap.parse_args()
    try:
        if a.command == "start":
            # The caller (ctest, a shell) owns the servers: they end when it does.
            state = start(a.state, a.root, a.moto_python, owner=os.getppid())
            print(json.dumps({k: v for k, v in state.items() if k != "pids"}))
        elif a.command == "stop":
            stop(a.state)
        else:
            key, path = a.args
            with open(path, "rb") as f:
                s3_put(load(a.state), key, f.read())
    except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
        print(f"servers.py {a.command}: {e}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
