#!/bin/sh
# Makes the test certificates of the TLS tests (RSA 2048, self-signed, valid for 100 years).
# Run once in this folder; the results are kept in the repository so no test generates keys.
set -e
openssl req -x509 -days 36500 -newkey rsa:2048 -nodes -keyout localhost.key -out localhost.crt \
  -subj "/CN=localhost/O=Merrowick Test" -addext "subjectAltName=DNS:localhost"
cat localhost.crt localhost.key > localhost.pem
openssl req -x509 -days 36500 -newkey rsa:2048 -nodes -keyout other.key -out other.crt \
  -subj "/CN=other.example/O=Merrowick Test" -addext "subjectAltName=DNS:other.example"
cat other.crt other.key > other.pem
openssl req -x509 -days 36500 -newkey rsa:2048 -passout pass:secret -keyout encrypted.key \
  -out encrypted.crt -subj "/CN=encrypted.example"
cat encrypted.crt encrypted.key > encrypted.pem
rm -f localhost.key localhost.crt other.crt other.key encrypted.crt encrypted.key
