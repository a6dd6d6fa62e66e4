"""Requests to the S3 test server signed with AWS Signature Version 4, in the
standard library only: how the harness creates its user, bucket and
objects. Written from AWS's description of the signing process, apart from
the reader's own signer, so that each checks the other against the server.
"""

import datetime
import hashlib
import hmac
import urllib.parse
import urllib.request
import urllib.error


def _hmac(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def _quote(text, safe="-_.~"):
    return urllib.parse.quote(text, safe=safe)


def signed_request(endpoint, method, path, *, access_key, secret_key, region="us-east-1",
                   service="s3", query=None, body=b"", headers=None, token=None,
                   timeout=60):
    """(status, headers, body) of one signed request to endpoint (http://host:port)."""
    now = datetime.datetime.now(datetime.timezone.utc)
    amz_date = now.strftime("%Y%m%dT%H%M%SZ")
    day = amz_date[:8]
    host = urllib.parse.urlsplit(endpoint).netloc
    payload_hash = hashlib.sha256(body).hexdigest()
    hdrs = {"host": host, "x-amz-date": amz_date, "x-amz-content-sha256": payload_hash}
    if token:
        hdrs["x-amz-security-token"] = token
    for k, v in (headers or {}).items():
        hdrs[k.lower()] = v
    query = query or {}
    canon_query = "&".join(f"{_quote(k)}={_quote(str(v))}" for k, v in sorted(query.items()))
    canon_uri = _quote(path, safe="-_.~/")
    names = sorted(hdrs)
    canon_headers = "".join(f"{n}:{str(hdrs[n]).strip()}\n" for n in names)
    signed = ";".join(names)
    canon = "\n".join([method, canon_uri, canon_query, canon_headers, signed, payload_hash])
    scope = f"{day}/{region}/{service}/aws4_request"
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope,
                         hashlib.sha256(canon.encode()).hexdigest()])
    key = _hmac(("AWS4" + secret_key).encode(), day)
    for part in (region, service, "aws4_request"):
        key = _hmac(key, part)
    sig = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    hdrs["authorization"] = (f"AWS4-HMAC-SHA256 Credential={access_key}/{scope}, "
                             f"SignedHeaders={signed}, Signature={sig}")
    url = endpoint + canon_uri + ("?" + canon_query if canon_query else "")
    del hdrs["host"]
    req = urllib.request.Request(url, data=body if method in ("PUT", "POST") else None,
                                 method=method, headers=hdrs)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()
