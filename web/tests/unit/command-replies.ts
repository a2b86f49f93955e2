// Recorded by the native test ManifestReplies (ORVIK_UPDATE_REPLIES=1 rewrites it); do not edit.
export const replies = {
  "box_current": {
    "none": null,
    "unnamed": {
      "name": null,
      "host": "127.0.0.1",
      "port": 44481,
      "scheme": "http",
      "pinned": false,
      "lan_host": "127.0.0.1",
      "public_host": null
    },
    "named": {
      "name": "Studio",
      "host": "127.0.0.1",
      "port": 44481,
      "scheme": "http",
      "pinned": false,
      "lan_host": "127.0.0.1",
      "public_host": "studio.example.net"
    }
  },
  "box_manual_add": {
    "unnamed": {
      "name": null,
      "host": "127.0.0.1",
      "port": 44481,
      "scheme": "http",
      "pinned": false,
      "lan_host": "127.0.0.1",
      "public_host": null
    },
    "named": {
      "name": "Studio",
      "host": "127.0.0.1",
      "port": 44481,
      "scheme": "http",
      "pinned": false,
      "lan_host": "127.0.0.1",
      "public_host": "studio.example.net"
    }
  },
  "box_fetch_cert": {
    "self_signed": {
      "sha256_hex": "e0ba1ef198b692d88e858179086d8148be84186a879cf52c3dc19ea536dcfd1b",
      "subject": "orvik-test",
      "not_after": "Dec 14 15:11:44 2027 +00:00"
    }
  },
  "box_enrol": {
    "pinned": {
      "name": null,
      "host": "127.0.0.1",
      "port": 34031,
      "scheme": "https",
      "pinned": true,
      "lan_host": "127.0.0.1",
      "public_host": null
    }
  },
  "box_recents": {
    "two": [
      {
        "name": null,
        "host": "127.0.0.1",
        "port": 34031,
        "scheme": "https",
        "pinned": true,
        "lan_host": "127.0.0.1",
        "public_host": null
      },
      {
        "name": "Studio",
        "host": "127.0.0.1",
        "port": 44481,
        "scheme": "http",
        "pinned": false,
        "lan_host": "127.0.0.1",
        "public_host": "studio.example.net"
      }
    ]
  },
  "box_probe_recents": {
    "two": [
      {
        "host": "127.0.0.1",
        "port": 34031,
        "reachable": true
      },
      {
        "host": "127.0.0.1",
        "port": 44481,
        "reachable": true
      }
    ]
  },
  "box_reconnect": {
    "known": {
      "name": "Studio",
      "host": "127.0.0.1",
      "port": 44481,
      "scheme": "http",
      "pinned": false,
      "lan_host": "127.0.0.1",
      "public_host": "studio.example.net"
    }
  },
  "box_forget_recent": {
    "one_left": [
      {
        "name": "Studio",
        "host": "127.0.0.1",
        "port": 44481,
        "scheme": "http",
        "pinned": false,
        "lan_host": "127.0.0.1",
        "public_host": "studio.example.net"
      }
    ]
  },
  "box_meta_version": {
    "warn": {
      "backend_version": "2.4.1",
      "os_version": "1.9.0",
      "min_app_version": "0.5.0",
      "enforcement": "warn"
    }
  },
  "auth_capabilities": {
    "all": {
      "password": true,
      "otp": true,
      "totp": true,
      "password_min_length": 8
    }
  },
  "auth_identify": {
    "password": {
      "next": "password"
    },
    "provider": {
      "next": "provider",
      "label": "Okta"
    }
  },
  "auth_request_otp": {
    "sent": null
  },
  "auth_verify_otp": {
    "session": {
      "kind": "session",
      "user": {
        "id": "u1",
        "email": "a@b.c",
        "name": "Ada"
      },
      "expires_in": 3600,
      "must_set_password": false
    }
  },
  "auth_password_login": {
    "session": {
      "kind": "session",
      "user": {
        "id": "u1",
        "email": "a@b.c",
        "name": "Ada"
      },
      "expires_in": 3600,
      "must_set_password": false
    },
    "mfa": {
      "kind": "mfa_required",
      "pre_auth_token": "P",
      "expires_in": 300
    }
  },
  "auth_is_locked": {
    "signed_in": false
  },
  "auth_ensure_fresh": {
    "session": {
      "user": {
        "id": "u1",
        "email": "a@b.c",
        "name": "Ada"
      },
      "expires_in": 3600,
      "must_set_password": false
    },
    "none": null
  },
  "auth_debug_snapshot": {
    "session": {
      "has_session": true,
      "expires_in": 3600,
      "refresh_skew_seconds": 450,
      "last_refresh_at": null,
      "last_refresh_error_at": null,
      "last_refresh_error": null,
      "last_signout_reason": null,
      "last_signout_at": null,
      "refresh_count": 0,
      "debug_enabled": false
    }
  },
  "auth_logout": {
    "signed_out": null
  },
  "auth_totp_verify": {
    "session": {
      "user": {
        "id": "u1",
        "email": "a@b.c",
        "name": "Ada"
      },
      "expires_in": 3600,
      "must_set_password": false
    }
  },
  "auth_logout_all": {
    "signed_out": null
  },
  "auth_change_password": {
    "changed": null
  },
  "auth_directory_start": {
    "opened": {
      "ticket": "T1"
    }
  },
  "auth_directory_poll": {
    "pending": {
      "pending": true
    },
    "session": {
      "kind": "session",
      "user": {
        "id": "u1",
        "email": "a@b.c",
        "name": "Ada"
      },
      "expires_in": 3600,
      "must_set_password": false
    }
  },
  "auth_enrolment_peek": {
    "invited": {
      "email": "new@b.c",
      "expires_at": "2030-01-02T03:04:05Z"
    }
  },
  "auth_enrolment_complete": {
    "session": {
      "user": {
        "id": "u1",
        "email": "a@b.c",
        "name": "Ada"
      },
      "expires_in": 3600,
      "must_set_password": false
    }
  },
  "account_get_me": {
    "minimal": {
      "id": "u1",
      "email": "a@b.c",
      "name": null,
      "is_active": true,
      "is_verified": true,
      "is_platform_admin": false,
      "is_orvik_admin": false,
      "custom_rate_limit_per_minute": null,
      "created_at": "2026-01-02T03:04:05Z",
      "last_login": null,
      "totp_enabled": false,
      "password_set_at": null,
      "must_set_password": false
    }
  },
  "account_get_usage": {
    "week": {
      "range_days": 7,
      "total_requests": 3,
      "total_tokens": 30,
      "input_tokens": 10,
      "output_tokens": 20,
      "daily": [
        {
          "date": "2026-03-01",
          "requests": 3,
          "input_tokens": 10,
          "output_tokens": 20,
          "tokens": 30
        }
      ],
      "models": [
        {
          "model": "m",
          "requests": 3,
          "input_tokens": 10,
          "output_tokens": 20,
          "tokens": 30
        }
      ]
    }
  },
  "account_list_api_keys": {
    "one": [
      {
        "id": "k1",
        "user_id": "u1",
        "name": "ci",
        "prefix": "sk-ab",
        "is_active": true,
        "created_at": "2026-01-02T03:04:05Z",
        "expires_at": "2027-01-01T00:00:00Z",
        "last_used_at": null
      }
    ]
  },
  "account_create_api_key": {
    "created": {
      "id": "k1",
      "user_id": "u1",
      "name": "ci",
      "prefix": "sk-ab",
      "is_active": true,
      "created_at": "2026-01-02T03:04:05Z",
      "expires_at": null,
      "last_used_at": null,
      "full_api_key": "sk-ab-0123"
    }
  },
  "account_revoke_api_key": {
    "revoked": null
  },
  "copy_api_key_30s": {
    "copied": null
  },
  "totp_enroll": {
    "enrolment": {
      "secret": "JBSWY3DPEHPK3PXP",
      "otpauth_uri": "otpauth://totp/Orvik:a%40b.c?secret=JBSWY3DPEHPK3PXP"
    }
  },
  "totp_confirm": {
    "codes": {
      "recovery_codes": [
        "a1b2-c3d4"
      ]
    }
  },
  "box_clear": {
    "cleared": null
  }
} as const;
