package records

import (
	"crypto/rsa"
	"time"
)

// The key exchange's and the API keys' stored records.

type AuthKey struct {
	Id        string
	PublicKey *rsa.PublicKey
	Created   time.Time
	Expires   time.Time
}

type APIKey struct {
	Id         string    `json:"id"`
	Groups     []string  `json:"groups"`
	Expiration time.Time `json:"expiration"`
	Created    time.Time `json:"created"`
}
