"""Prints the Authorization values that botocore's SigV4Auth gives for the cases of sigv4_test.cpp.

Run: python3 tests/cpp/providers/aws/sigv4_vectors.py
Each case lists the headers the signer must return (names lower-cased, values trimmed, the
dropped ones gone); botocore signs exactly those, with its clock frozen at the case's instant.
"""

import datetime
import hashlib
from unittest import mock

from botocore import auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

LONG_SECRET = "s" * 65 + "/K7MDENG+bPxRfiCY"

CASES = [
    # name, method, url, body, kept headers (sent), token, secret, region, service, instant
    ("plain", "POST", "https://bedrock-runtime.us-east-1.amazonaws.com/model/m/converse",
     b'{"messages":[]}', [], None, "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "us-east-1",
     "bedrock", "20150830T123600Z"),
    ("colon_in_path", "POST",
     "https://bedrock-runtime.us-west-2.amazonaws.com/model/anthropic.claude-v2:1/converse-stream",
     b"{}", [], None, "secret", "us-west-2", "bedrock", "20260101T000000Z"),
    ("session_token", "POST", "https://bedrock-runtime.eu-west-1.amazonaws.com/model/m/converse",
     b"{}", [], "FwoGZXIvYXdzEJr//token==", "secret", "eu-west-1", "bedrock", "20260101T235959Z"),
    ("caller_headers", "POST", "http://127.0.0.1:8443/model/m/converse", b"x",
     [("x-custom", "a  b"), ("x-dup", "1"), ("x-dup", "2"), ("accept", "application/json")],
     None, "secret", "us-east-1", "aws-external-anthropic", "20240229T120000Z"),
    ("lower_method_empty_body", "post", "https://example.com", b"", [], None, "secret",
     "us-east-1", "bedrock", "20240229T120000Z"),
    ("long_secret_encoded_path", "POST", "https://example.com/model/a%2Fb%3Fc/converse",
     b"body", [], None, LONG_SECRET, "ap-south-1", "bedrock", "19991231T235959Z"),
]


def host_of(url):
    from urllib.parse import urlsplit

    parts = urlsplit(url)
    host = parts.hostname
    if parts.port and parts.port != {"http": 80, "https": 443}[parts.scheme]:
        host = f"{host}:{parts.port}"
    return host


def sign(method, url, body, kept, token, secret, region, service, instant):
    when = datetime.datetime.strptime(instant, "%Y%m%dT%H%M%SZ")
    creds = Credentials("AKIDEXAMPLE", secret, token)
    req = AWSRequest(method=method, url=url, data=body)
    req.headers["host"] = host_of(url)
    req.headers["x-amz-content-sha256"] = hashlib.sha256(body).hexdigest()
    for name, value in kept:
        req.headers[name] = value  # HTTPHeaders appends: repeated names stay repeated
    with mock.patch.object(auth, "get_current_datetime", return_value=when):
        auth.SigV4Auth(creds, service, region).add_auth(req)
    return req.headers["Authorization"]


if __name__ == "__main__":
    for case in CASES:
        print(case[0], sign(*case[1:]))
