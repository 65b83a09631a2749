// Mode "front": a whole reference tunnel service for interop tests and the
// tunnel benchmark. /connect takes tunnels (the handshake, then yamux in the
// server role, as in the other modes; a new tunnel replaces the old one), and
// a public HTTP port hands every visitor's request to net/http/httputil's
// reverse proxy, whose transport dials by opening a yamux stream. Visitors'
// requests run on goroutines of their own, so streams are opened
// concurrently, as a production server built on these packages does.
//
// Other paths on the /connect port go to -control when it is set (the
// development server's API, so that pellowbank-cli can sign in through us).
// Without -pub the device's proof is not checked.
//
// It prints its /connect port, then "public PORT"; GET /stats on the
// /connect port answers {"tunnels":N,"streams":N,"failures":N}. It serves
// until it is ended, or for -limit at most.
package main

import (
	"context"
	"crypto/ed25519"
	"crypto/rand"
	"encoding/hex"
	"encoding/json"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"net/http/httputil"
	"net/url"
	"os"
	"sync"
	"sync/atomic"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

type front struct {
	pub  ed25519.PublicKey // nil: proofs are not checked
	name string

	mu      sync.Mutex
	session *yamux.Session

	tunnels  int64
	streams  int64
	failures int64
}

func runFront(pubHex, controlURL string, limit time.Duration) {
	f := &front{name: *name}
	if pubHex != "" {
		pub, err := hex.DecodeString(pubHex)
		if err != nil || len(pub) != ed25519.PublicKeySize {
			log.Fatalf("bad -pub")
		}
		f.pub = pub
	}
	apiLn, err := net.Listen("tcp", net.JoinHostPort(*listen, "0"))
	if err != nil {
		log.Fatal(err)
	}
	pubLn, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		log.Fatal(err)
	}
	publicPort := pubLn.Addr().(*net.TCPAddr).Port
	fmt.Println(apiLn.Addr().(*net.TCPAddr).Port)
	fmt.Printf("public %d\n", publicPort)

	api := http.NewServeMux()
	api.HandleFunc("/connect", func(w http.ResponseWriter, r *http.Request) {
		f.connect(w, r, fmt.Sprintf("http://%s.localhost:%d", f.name, publicPort))
	})
	api.HandleFunc("/stats", func(w http.ResponseWriter, r *http.Request) {
		json.NewEncoder(w).Encode(map[string]int64{
			"tunnels":  atomic.LoadInt64(&f.tunnels),
			"streams":  atomic.LoadInt64(&f.streams),
			"failures": atomic.LoadInt64(&f.failures),
		})
	})
	if controlURL != "" {
		u, err := url.Parse(controlURL)
		if err != nil {
			log.Fatalf("bad -control: %v", err)
		}
		api.Handle("/", httputil.NewSingleHostReverseProxy(u))
	}

	proxy := &httputil.ReverseProxy{
		Director: func(r *http.Request) {
			r.URL.Scheme = "http"
			r.URL.Host = r.Host
		},
		Transport: &http.Transport{
			DialContext: func(ctx context.Context, network, addr string) (net.Conn, error) {
				return f.open()
			},
			// One stream per request, as the tunnel's contract says.
			DisableKeepAlives:  true,
			DisableCompression: true,
		},
		FlushInterval: -1,
		ErrorHandler: func(w http.ResponseWriter, r *http.Request, err error) {
			atomic.AddInt64(&f.failures, 1)
			log.Printf("front: %s %s: %v", r.Method, r.URL.Path, err)
			w.WriteHeader(http.StatusBadGateway)
		},
		ErrorLog: log.New(io.Discard, "", 0),
	}

	go http.Serve(apiLn, api)
	go http.Serve(pubLn, proxy)
	time.Sleep(limit)
	log.Printf("front: over its time limit")
	os.Exit(1)
}

// open gives a new stream of the current tunnel.
func (f *front) open() (net.Conn, error) {
	f.mu.Lock()
	s := f.session
	f.mu.Unlock()
	if s == nil {
		return nil, fmt.Errorf("no tunnel")
	}
	st, err := s.Open()
	if err != nil {
		return nil, err
	}
	atomic.AddInt64(&f.streams, 1)
	return st, nil
}

func (f *front) connect(w http.ResponseWriter, r *http.Request, publicURL string) {
	up := websocket.Upgrader{}
	ws, err := up.Upgrade(w, r, nil)
	if err != nil {
		log.Printf("front: upgrade: %v", err)
		return
	}
	defer ws.Close()
	var h hello
	if err := readJSON(ws, &h); err != nil {
		log.Printf("front: hello: %v", err)
		return
	}
	nonce := make([]byte, 32)
	rand.Read(nonce)
	if err := ws.WriteJSON(map[string]interface{}{"nonce": nonce}); err != nil {
		return
	}
	var p proof
	if err := readJSON(ws, &p); err != nil {
		log.Printf("front: proof: %v", err)
		return
	}
	if h.Name != f.name || (f.pub != nil && !ed25519.Verify(f.pub, connectMessage(h.DeviceID, h.Name, nonce), p.Signature)) {
		ws.WriteJSON(map[string]interface{}{"ok": false, "code": "bad_proof", "error": "proof does not verify"})
		return
	}
	if err := ws.WriteJSON(map[string]interface{}{"ok": true, "url": publicURL}); err != nil {
		return
	}
	cfg := yamux.DefaultConfig()
	cfg.LogOutput = os.Stderr
	sess, err := yamux.Server(&wsConn{ws: ws}, cfg)
	if err != nil {
		log.Printf("front: yamux: %v", err)
		return
	}
	atomic.AddInt64(&f.tunnels, 1)
	f.mu.Lock()
	old := f.session
	f.session = sess
	f.mu.Unlock()
	if old != nil {
		old.Close()
	}
	<-sess.CloseChan()
	f.mu.Lock()
	if f.session == sess {
		f.session = nil
	}
	f.mu.Unlock()
}
