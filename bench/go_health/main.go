// A minimal net/http server for the health benchmark's HTTP/1.1 reference: one
// fixed JSON answer on every path, on 127.0.0.1 at the port given.
//
// Usage: go_health PORT BODY
package main

import (
	"net/http"
	"os"
)

func main() {
	if len(os.Args) != 3 {
		os.Stderr.WriteString("usage: go_health PORT BODY\n")
		os.Exit(2)
	}
	body := []byte(os.Args[2])
	handler := http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json")
		w.Write(body)
	})
	if err := http.ListenAndServe("127.0.0.1:"+os.Args[1], handler); err != nil {
		os.Stderr.WriteString(err.Error() + "\n")
		os.Exit(1)
	}
}
