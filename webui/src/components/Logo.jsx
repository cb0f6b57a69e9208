import React from 'react';
import logo from '../assets/logo.svg';

// The maker's logo, white, for the blue top bar.
export default function Logo({ className }) {
  return <img src={logo} alt="KVO" className={className} />;
}
