package records

import "time"

// The authentication's stored records: the request user, a session and a permission group.

type User struct {
	Name    string   `json:"name"`
	Groups  []string `json:"groups"`
	isSuper bool
}

type Session struct {
	Expiration  time.Time
	Id          string
	HashedToken []byte
	User        User
}

type Group struct {
	Name        string   `json:"name"`
	Permissions []string `json:"permissions"`
}
