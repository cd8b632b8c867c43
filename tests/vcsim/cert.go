package main

import (
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha1"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/pem"
	"fmt"
	"io/ioutil"
	"math/big"
	"net"
	"os"
	"path/filepath"
	"strings"
	"time"
)

type certificate struct {
	pair       tls.Certificate
	certFile   string
	thumbprint string
}

// loadOrCreateCertificate reads the pair when the certificate file exists and
// makes a new self-signed one there otherwise. A restart hands back the files
// of the first run, so the thumbprint a test pinned stays valid.
func loadOrCreateCertificate(certFile, keyFile string) (*certificate, error) {
	if _, err := os.Stat(certFile); os.IsNotExist(err) {
		if err := createCertificate(certFile, keyFile); err != nil {
			return nil, err
		}
	}
	pair, err := tls.LoadX509KeyPair(certFile, keyFile)
	if err != nil {
		return nil, fmt.Errorf("cannot load %s and %s: %v", certFile, keyFile, err)
	}
	abs, err := filepath.Abs(certFile)
	if err != nil {
		return nil, err
	}
	return &certificate{
		pair:       pair,
		certFile:   abs,
		thumbprint: sha1Thumbprint(pair.Certificate[0]),
	}, nil
}

// sha1Thumbprint is the form vSphere shows: SHA-1 of the DER certificate in
// upper-case hex pairs joined by colons.
func sha1Thumbprint(der []byte) string {
	sum := sha1.Sum(der)
	parts := make([]string, len(sum))
	for i, b := range sum {
		parts[i] = fmt.Sprintf("%02X", b)
	}
	return strings.Join(parts, ":")
}

func createCertificate(certFile, keyFile string) error {
	// ECDSA keys are made at once; an RSA key would slow every first start.
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		return err
	}
	serial, err := rand.Int(rand.Reader, new(big.Int).Lsh(big.NewInt(1), 62))
	if err != nil {
		return err
	}
	now := time.Now()
	template := x509.Certificate{
		SerialNumber: serial,
		Subject:      pkix.Name{CommonName: "localhost", Organization: []string{"kestrum-vcsim"}},
		NotBefore:    now.Add(-time.Hour),
		NotAfter:     now.AddDate(5, 0, 0),
		// Self-signed and its own authority, so a client can trust it as the
		// only certificate of its CA file.
		IsCA:                  true,
		BasicConstraintsValid: true,
		KeyUsage:              x509.KeyUsageDigitalSignature | x509.KeyUsageCertSign,
		ExtKeyUsage:           []x509.ExtKeyUsage{x509.ExtKeyUsageServerAuth},
		DNSNames:              []string{"localhost"},
		IPAddresses:           []net.IP{net.ParseIP("127.0.0.1"), net.ParseIP("::1")},
	}
	der, err := x509.CreateCertificate(rand.Reader, &template, &template, &key.PublicKey, key)
	if err != nil {
		return err
	}
	keyDer, err := x509.MarshalECPrivateKey(key)
	if err != nil {
		return err
	}
	for _, f := range []string{certFile, keyFile} {
		if err := os.MkdirAll(filepath.Dir(f), 0700); err != nil {
			return err
		}
	}
	if err := ioutil.WriteFile(keyFile, pem.EncodeToMemory(&pem.Block{Type: "EC PRIVATE KEY", Bytes: keyDer}), 0600); err != nil {
		return err
	}
	return ioutil.WriteFile(certFile, pem.EncodeToMemory(&pem.Block{Type: "CERTIFICATE", Bytes: der}), 0644)
}
